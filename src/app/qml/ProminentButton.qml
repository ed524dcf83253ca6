import QtQuick
import QtQuick.Controls
import Ondrel

// A button filled with the accent colour, optionally in the large control size.
Button {
    id: button
    property bool large: false

    font.pixelSize: large ? Theme.bodySize * 1.08 : Theme.bodySize
    leftPadding: large ? 20 : 12
    rightPadding: large ? 20 : 12
    topPadding: large ? 9 : 5
    bottomPadding: large ? 9 : 5

    contentItem: Text {
        text: button.text
        font: button.font
        color: Theme.palette.highlightedText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitHeight: button.large ? 34 : 26
        radius: Theme.controlRadius
        color: button.down ? Qt.darker(Theme.accent, 1.2)
                           : button.hovered ? Qt.lighter(Theme.accent, 1.08) : Theme.accent
        opacity: button.enabled ? 1 : 0.5
        border.width: button.visualFocus ? 2 : 0
        border.color: Qt.lighter(Theme.accent, 1.5)
    }
}
