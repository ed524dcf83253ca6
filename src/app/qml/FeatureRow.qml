import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// A symbol followed by a line of text, as in the first-launch screen's feature box.
RowLayout {
    id: row
    required property string symbol
    required property string text
    spacing: Theme.spacing

    Symbol {
        name: row.symbol
        size: Theme.calloutSize * 1.4
        color: Theme.accent
        Layout.preferredWidth: Theme.calloutSize * 1.6
    }
    Label {
        Layout.fillWidth: true
        text: row.text
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.calloutSize
    }
}
