import QtQuick
import QtQuick.Controls
import Ondrel

// One message as a rounded bubble: the user's on the trailing side with a tinted accent
// background, the assistant's on the leading side with the control background. At least 40
// points stay free on the other side, and no line is wider than 600 points. Inline Markdown is
// rendered (DisplayText), every other character and each line break is shown as stored, and the
// text can be selected with the mouse and copied with Ctrl+C. A right click opens the bubble's
// menu: "Copy" (the text as stored), and "Regenerate" on the newest reply, which also has a
// small regenerate button under it.
Item {
    id: root
    required property string role
    required property string text
    // A reply that ended with no text: its text ("No reply") is shown dimmed and slanted.
    property bool noReply: false
    // The passages a reply was given (ChatMessage.sources), listed under its bubble when there are any.
    property var sources: []
    property alias sourcesExpanded: sourcesView.expanded
    readonly property bool isUser: role === "user"
    readonly property alias textItem: body
    // The conversation's newest message is this reply: it can be regenerated.
    property bool canRegenerate: false
    // A reply may be regenerated now (no reply runs).
    property bool regenerateEnabled: true
    signal copyRequested()
    signal regenerateRequested()

    // The bubble's menu: at the pointer, or under the text when opened from the keyboard.
    function openMenu(fromKeyboard) {
        menuLoader.active = true
        if (fromKeyboard)
            menuLoader.item.popup(bubble, 10, bubble.height)
        else
            menuLoader.item.popup()
    }

    readonly property real maximumTextWidth: Math.max(0, Math.min(600, width - 40 - 20))

    // Under the bubble: the regenerate button, and beside it the sources line.
    implicitHeight: bubble.height + Math.max(regenerateButton.visible ? regenerateButton.height + 4 : 0,
                                             sourcesView.visible ? sourcesView.implicitHeight + 4 : 0)

    Rectangle {
        id: bubble
        objectName: "bubble"
        x: root.isUser ? root.width - width : 0
        width: body.width + 20
        height: body.height + 20
        radius: 10
        color: root.isUser ? Qt.alpha(Theme.accent, 0.2) : Theme.controlBackground

        TextEdit {
            id: body
            x: 10
            y: 10
            width: Math.min(Math.ceil(implicitWidth) + 1, root.maximumTextWidth)
            text: DisplayText.messageHtml(root.text)
            textFormat: TextEdit.RichText
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            wrapMode: TextEdit.Wrap
            horizontalAlignment: TextEdit.AlignLeft
            color: root.noReply ? Theme.secondaryText : Theme.palette.text
            font.italic: root.noReply
            selectionColor: Theme.accent
            selectedTextColor: Theme.palette.highlightedText
            font.pixelSize: Theme.bodySize
            onLinkActivated: link => Qt.openUrlExternally(link)
            Accessible.role: Accessible.StaticText
            Accessible.name: (root.isUser ? qsTr("You") : qsTr("Ondrel")) + ": " + (body.text, body.getText(0, body.length))
            // The Menu key and Shift+F10 open the bubble's menu, as a right click does.
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                    root.openMenu(true)
                    event.accepted = true
                }
            }
        }
        // Ctrl+N, Ctrl+F and the other window shortcuts work while the text has the focus.
        ReadOnlyTextKeys {
            target: body
        }

        // The text takes left presses for selecting; a right click anywhere on the bubble
        // opens its menu.
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: root.openMenu(false)
        }
    }

    SymbolButton {
        id: regenerateButton
        objectName: "regenerateButton"
        x: bubble.x + 4
        y: bubble.height + 4
        visible: root.canRegenerate
        enabled: root.regenerateEnabled
        symbol: "arrow.clockwise"
        help: qsTr("Regenerate")
        size: Theme.bodySize * 1.2
        color: Theme.secondaryText
        onClicked: root.regenerateRequested()
    }

    // Made on the first right click, as the conversation rows' menus are.
    Loader {
        id: menuLoader
        active: false
        sourceComponent: bubbleMenu
    }
    Component {
        id: bubbleMenu
        Menu {
            MenuItem {
                objectName: "copyMenuItem"
                text: qsTr("Copy")
                onTriggered: root.copyRequested()
            }
            MenuItem {
                objectName: "regenerateMenuItem"
                text: qsTr("Regenerate")
                visible: root.canRegenerate
                height: visible ? implicitHeight : 0
                enabled: root.regenerateEnabled
                onTriggered: root.regenerateRequested()
            }
        }
    }

    MessageSourcesView {
        id: sourcesView
        objectName: "sourcesView"
        x: regenerateButton.visible ? regenerateButton.x + regenerateButton.width + 8 : bubble.x
        y: bubble.height + 4
        width: Math.max(0, root.width - 40 - x)
        visible: !root.isUser && root.sources.length > 0
        sources: root.sources
    }
}
