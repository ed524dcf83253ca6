import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Ondrel

// A conversation's "Export…": a save dialog suggesting a file named after the title, Markdown by
// default and JSON as the other choice, that writes the file through the controller. A short note
// at the bottom of the window says where the file was saved; when it cannot be written, a message
// says why.
Item {
    id: root
    required property ContentController controller
    // The conversation being exported while the dialog is open.
    property Conversation conversation: null
    readonly property alias fileDialog: fileDialog
    readonly property alias failureDialog: failureDialog
    readonly property alias savedNote: savedNote
    // How long the note of a saved file stays.
    property int savedNoteDuration: 8000

    function openFor(conversation) {
        root.conversation = conversation
        fileDialog.selectedNameFilter.index = 0
        fileDialog.selectedFile = fileDialog.currentFolder + "/"
                + encodeURIComponent(root.controller.exportFileName(conversation, "markdown"))
        fileDialog.open()
    }

    // What accepting the save dialog does: writes `file` as "markdown" or "json", or shows why not.
    function save(file, format) {
        const error = root.controller.exportConversation(root.conversation, file, format)
        if (error !== "") {
            savedNote.close()
            failureDialog.text = error
            failureDialog.open()
        } else {
            savedNote.path = root.controller.exportPath(file, format)
            savedNote.open()
            hideSavedNote.restart()
        }
        return error === ""
    }

    FileDialog {
        id: fileDialog
        objectName: "exportFileDialog"
        title: qsTr("Export Conversation")
        fileMode: FileDialog.SaveFile
        acceptLabel: qsTr("Export")
        nameFilters: [qsTr("Markdown (*.md)"), qsTr("JSON (*.json)")]
        currentFolder: PickerPaths.home()
        onAccepted: root.save(selectedFile, selectedNameFilter.index === 1 ? "json" : "markdown")
    }

    Dialog {
        id: failureDialog
        objectName: "exportFailureDialog"
        property alias text: failureText.text
        title: qsTr("The conversation could not be exported")
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - Theme.dialogInset : 460, 460)
        modal: true
        standardButtons: Dialog.Ok
        Label {
            id: failureText
            objectName: "exportFailureText"
            width: failureDialog.availableWidth
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
    }

    // Not modal: the window goes on while it shows. It closes by itself, on a click or with Escape.
    Popup {
        id: savedNote
        objectName: "exportSavedNote"
        property string path
        parent: Overlay.overlay
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? parent.height - height - 24 : 0
        width: parent ? Math.min(implicitWidth, parent.width - Theme.dialogInset) : implicitWidth
        padding: 10
        closePolicy: Popup.CloseOnEscape
        background: Rectangle {
            radius: Theme.fieldRadius
            color: Theme.controlBackground
            border.width: 1
            border.color: Theme.separator
        }
        contentItem: Label {
            id: savedText
            objectName: "exportSavedText"
            text: qsTr("Exported to %1").arg(savedNote.path)
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            font.pixelSize: Theme.bodySize
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            TapHandler {
                onTapped: savedNote.close()
            }
        }
        Timer {
            id: hideSavedNote
            interval: root.savedNoteDuration
            onTriggered: savedNote.close()
        }
    }
}
