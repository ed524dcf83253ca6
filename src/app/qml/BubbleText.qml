import QtQuick
import Ondrel

// A read-only text of a message bubble: selectable with the mouse and the keyboard, copied with
// Ctrl+C as shown, with the window's shortcuts let through. The Menu key and Shift+F10 ask for
// the bubble's menu, as a right click does.
TextEdit {
    id: text
    signal menuRequested()

    readOnly: true
    selectByMouse: true
    selectByKeyboard: true
    horizontalAlignment: TextEdit.AlignLeft
    color: Theme.palette.text
    selectionColor: Theme.accent
    selectedTextColor: Theme.palette.highlightedText
    font.pixelSize: Theme.bodySize
    onLinkActivated: link => Qt.openUrlExternally(link)
    Accessible.role: Accessible.StaticText
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            text.menuRequested()
            event.accepted = true
        }
    }
    // Ctrl+N, Ctrl+F and the other window shortcuts work while the text has the focus.
    ReadOnlyTextKeys {
        target: text
    }
}
