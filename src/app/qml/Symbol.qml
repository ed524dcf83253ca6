import QtQuick
import Ondrel

// One named symbol, drawn with a glyph of the Material Icons font. The names are the symbol
// names the views use; the glyph table below is the one place that decides their look.
Text {
    id: symbol
    required property string name
    property real size: Theme.bodySize * 1.25

    readonly property var glyphs: ({
        "brain.head.profile": "\uea4a",          // psychology
        "doc.text": "\ue873",                    // description
        "doc.text.fill": "\ue873",               // description
        "folder.fill": "\ue2c7",                 // folder
        "arrow.up": "\ue5d8",                    // arrow_upward
        "square.and.arrow.down": "\ue2c4",       // file_download
        "wifi.slash": "\ue648",                  // wifi_off
        "lock.shield": "\ue897",                 // lock
        "exclamationmark.triangle.fill": "\ue002", // warning
        "paperclip": "\ue226",                   // attach_file
        "arrow.up.circle.fill": "\uf182",        // arrow_circle_up
        "stop.circle.fill": "\uef71",            // stop_circle
        "arrow.clockwise": "\ue5d5",             // refresh
        "square.and.pencil": "\ue745",           // edit_note
        "bubble.left.and.bubble.right": "\ue0bf", // forum
        "xmark.circle.fill": "\ue5c9",           // cancel
        "chevron.right": "\ue5cc",               // chevron_right
        "chevron.down": "\ue5cf",                // expand_more
        "server.rack": "\ue875",                 // dns
        "lock.open": "\ue898"                    // lock_open
    })

    text: glyphs[name] ?? ""
    font.family: SymbolFont.family
    font.pixelSize: size
    color: Theme.text
    textFormat: Text.PlainText
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
