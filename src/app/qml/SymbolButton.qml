import QtQuick
import QtQuick.Controls
import Ondrel

// A borderless button showing one symbol, with an optional hover help text.
AbstractButton {
    id: button
    required property string symbol
    property string help
    // What a screen reader says for the button: its help text unless given.
    property string accessibleName: help
    property real size: Theme.bodySize * 1.35
    property color color: Theme.text

    implicitWidth: glyph.implicitWidth + 6
    implicitHeight: glyph.implicitHeight + 6
    focusPolicy: Qt.TabFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    ToolTip.visible: help !== "" && hovered
    ToolTip.text: help
    ToolTip.delay: 600

    contentItem: Symbol {
        id: glyph
        name: button.symbol
        size: button.size
        color: button.color
        opacity: button.enabled ? (button.down ? 0.6 : 1) : 0.35
    }
    background: Rectangle {
        radius: 4
        color: "transparent"
        border.width: button.visualFocus ? 2 : 0
        border.color: Theme.accent
    }
}
