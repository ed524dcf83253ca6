import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// The highlight over the chat pane while a drag with files hovers: a frame, and in the middle on
// a backing of its own (the messages stay visible around it) what a drop would do. When none of
// the files is a PDF it says that they cannot be attached. It holds no mouse or drop handler, so
// clicks and the drop itself go to what lies beneath.
Item {
    id: root
    // None of the dragged files is a PDF.
    property bool refused: false
    readonly property color tone: refused ? Theme.destructive : Theme.accent
    readonly property alias message: message
    enabled: false

    Rectangle {
        anchors.fill: parent
        color: Qt.alpha(root.tone, 0.05)
    }
    Rectangle {
        anchors.fill: parent
        radius: 12
        color: "transparent"
        border.width: 3
        border.color: root.tone
    }
    Rectangle {
        objectName: "dropMessageBacking"
        anchors.centerIn: parent
        width: Math.min(parent.width - 24, Math.max(message.implicitWidth, 40) + 48)
        height: content.implicitHeight + 32
        radius: 12
        color: Theme.windowBackground
        border.width: 1
        border.color: Qt.alpha(root.tone, 0.5)

        ColumnLayout {
            id: content
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: Theme.spacing
            Symbol {
                Layout.alignment: Qt.AlignHCenter
                name: root.refused ? "xmark.circle.fill" : "doc.text.fill"
                size: 40
                color: root.tone
            }
            Label {
                id: message
                objectName: "dropMessage"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: content.width
                text: root.refused ? qsTr("Only PDF files can be attached") : qsTr("Drop PDF to attach")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Theme.headlineSize
                font.bold: true
                color: root.tone
            }
        }
    }
}
