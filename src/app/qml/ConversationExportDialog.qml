import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Ondrel

// A conversation's "Export…": a save dialog suggesting a file named after the title, Markdown by
// default and JSON as the other choice, that writes the file through the controller. When the
// file cannot be written, a message says why.
Item {
    id: root
    required property ContentController controller
    // The conversation being exported while the dialog is open.
    property Conversation conversation: null
    readonly property alias fileDialog: fileDialog
    readonly property alias failureDialog: failureDialog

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
            failureDialog.text = error
            failureDialog.open()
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
        width: Math.min(parent ? parent.width - 40 : 460, 460)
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
}
