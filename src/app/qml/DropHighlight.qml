import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// The highlight over the chat pane while a drag with files hovers. It holds no mouse or drop
// handler, so clicks and the drop itself go to what lies beneath.
Item {
    id: root
    enabled: false

    Rectangle {
        anchors.fill: parent
        color: Qt.alpha(Theme.accent, 0.05)
    }
    Rectangle {
        anchors.fill: parent
        radius: 12
        color: "transparent"
        border.width: 3
        border.color: Theme.accent
    }
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 8
        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "doc.text.fill"
            size: 40
            color: Theme.accent
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Drop PDF to attach")
            font.pixelSize: Theme.headlineSize
            font.bold: true
            color: Theme.accent
        }
    }
}
