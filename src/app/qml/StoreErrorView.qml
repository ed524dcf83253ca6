import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// Shown instead of the app when the conversation store could not be opened. The store file is
// left untouched, so the user's conversations are still there once the cause is fixed. A damaged
// file is never written to: the user may open it read-only, to export what can still be read, or
// keep it aside and start with a new, empty store. Every form offers to quit and to open the
// store's folder in the file manager, where the file can be moved away or backed up.
Item {
    id: root
    required property string message
    property bool damaged: false
    // The folder holding the store file.
    property url folder
    signal readOnlyRequested()
    signal setAsideRequested()
    signal quitRequested()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - Theme.screenInset)
        spacing: 14

        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "exclamationmark.triangle.fill"
            size: 40
            color: Theme.warning
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: root.damaged ? qsTr("Your conversations are damaged") : qsTr("Couldn't open your conversations")
            font.pixelSize: Theme.title3Size
            font.bold: true
        }
        Label {
            objectName: "storeErrorMessage"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Theme.statusColumnWidth
            Layout.fillWidth: true
            text: root.message
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
        }
        Label {
            objectName: "storeErrorAdvice"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Theme.statusColumnWidth
            Layout.fillWidth: true
            text: root.damaged
                  ? qsTr("Ondrel has not changed the file and will not write to it. Open it read-only to export the conversations that can still be read, or keep it aside and start with a new, empty store.")
                  : qsTr("Ondrel has not changed the file. Quit Ondrel, fix the problem above, and start it again.")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.footnoteSize
            color: Theme.tertiaryText
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            visible: root.damaged
            spacing: 10
            Button {
                id: readOnlyButton
                objectName: "readOnlyButton"
                text: qsTr("Open Read-Only")
                onClicked: root.readOnlyRequested()
            }
            ProminentButton {
                objectName: "setAsideButton"
                text: qsTr("Keep Aside and Start Anew")
                onClicked: root.setAsideRequested()
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            Button {
                objectName: "openStoreFolderButton"
                text: qsTr("Open the Folder")
                enabled: root.folder.toString() !== ""
                onClicked: Qt.openUrlExternally(root.folder)
            }
            Button {
                id: quitButton
                objectName: "storeErrorQuitButton"
                text: qsTr("Quit")
                onClicked: root.quitRequested()
            }
        }
    }

    // Reading (or, when the file cannot be read, quitting) is the choice that changes nothing: Space presses it.
    Component.onCompleted: (root.damaged ? readOnlyButton : quitButton).forceActiveFocus()
}
