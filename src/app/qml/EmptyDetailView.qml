import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// Fills the detail column when no conversation is selected.
Item {
    id: root
    signal newChat()

    ColumnLayout {
        anchors.centerIn: parent
        spacing: Theme.wideSpacing

        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "bubble.left.and.bubble.right"
            size: 48
            color: Theme.secondaryText
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Select a conversation, or start a new one.")
            font.pixelSize: Theme.bodySize
            color: Theme.secondaryText
        }
        ProminentButton {
            objectName: "emptyNewChatButton"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("New Chat")
            onClicked: root.newChat()
        }
    }
}
