import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// Asks before a conversation with messages or documents is deleted: nothing is deleted until
// "Delete" is pressed, and "Cancel" (or Escape) leaves it as it was. Cancel has the focus, so
// Return alone never deletes.
Dialog {
    id: root
    // The conversation asked about while the dialog is open.
    property Conversation conversation: null
    signal deleteConfirmed(Conversation conversation)

    function ask(conversation) {
        root.conversation = conversation
        open()
    }

    objectName: "deleteConversationDialog"
    title: qsTr("Delete \u201c%1\u201d?").arg(conversation ? DisplayText.singleLine(conversation.title).trim() : "")
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - Theme.dialogInset : 420, 420)
    modal: true
    closePolicy: Popup.CloseOnEscape
    onOpened: cancelButton.forceActiveFocus()
    onClosed: conversation = null

    Label {
        width: root.availableWidth
        text: qsTr("Its messages and attached documents are deleted too. This cannot be undone.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.bodySize
    }

    footer: DialogButtonBox {
        Button {
            id: cancelButton
            objectName: "cancelDeleteButton"
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "confirmDeleteButton"
            text: qsTr("Delete")
            palette.buttonText: Theme.destructive
            DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
            onClicked: {
                const conversation = root.conversation
                root.close()
                root.deleteConfirmed(conversation)
            }
        }
    }
}
