import QtQuick
import QtQuick.Controls
import Ondrel

// One message as a rounded bubble: the user's on the trailing side with a tinted accent
// background, the assistant's on the leading side with the control background. At least 40
// points stay free on the other side, and no line is wider than 600 points. The user's text is
// shown exactly as typed; a reply's Markdown is rendered by blocks (ReplyBlockModel): headings,
// lists, quotes, tables and inline formatting as rich text, code blocks unwrapped in boxes that
// scroll sideways and have a copy button. Every other character and each line break is shown
// as stored, and the text can be selected with the mouse and copied with Ctrl+C. A right click opens the bubble's
// menu: "Copy" (the text as stored), and "Regenerate" on the newest reply, which also has a
// small regenerate button under it.
Item {
    id: root
    // Who wrote the message: MessageRoles.User or MessageRoles.Assistant.
    required property int author
    required property string text
    // A reply that ended with no text: its text ("No reply") is shown dimmed and slanted.
    property bool noReply: false
    // The message shown; the passages a reply was given (its sources) are listed under its bubble
    // when there are any.
    required property ChatMessage message
    property alias sourcesExpanded: sourcesView.expanded
    readonly property bool isUser: author === MessageRoles.User
    // The user's text, or the first block of a reply's (the whole of a reply of one paragraph).
    readonly property Item textItem: isUser ? userText : firstReplyItem
    property Item firstReplyItem: null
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

    readonly property real maximumTextWidth: Math.max(0, Math.min(Theme.maximumLineWidth, width - 40 - 20))

    // Under the bubble: the regenerate button, and beside it the sources line.
    implicitHeight: bubble.height + Math.max(regenerateButton.visible ? regenerateButton.height + 4 : 0,
                                             sourcesView.visible ? sourcesView.implicitHeight + 4 : 0)

    Rectangle {
        id: bubble
        objectName: "bubble"
        x: root.isUser ? root.width - width : 0
        width: (root.isUser ? userText.width : reply.width) + 20
        height: (root.isUser ? userText.height : reply.height) + 20
        radius: Theme.boxRadius
        color: root.isUser ? Qt.alpha(Theme.accent, 0.2) : Theme.controlBackground

        // The user's message exactly as typed.
        BubbleText {
            id: userText
            x: 10
            y: 10
            visible: root.isUser
            width: Math.min(Math.ceil(implicitWidth) + 1, root.maximumTextWidth)
            text: root.isUser ? root.text : ""
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            Accessible.name: qsTr("You") + ": " + text
            onMenuRequested: root.openMenu(true)
        }

        // A reply's Markdown, one item per block (ReplyBlockModel): runs of prose as rich text,
        // and each code block in a box of its own.
        Column {
            id: reply
            objectName: "replyBlocks"
            x: 10
            y: 10
            visible: !root.isUser
            spacing: Theme.spacing
            // as wide as the widest block wants, within the bubble's limit
            property real widest: 0
            width: Math.min(widest, root.maximumTextWidth)
            function measure() {
                let w = 0
                for (let i = 0; i < blocks.count; ++i) {
                    const item = blocks.itemAt(i)
                    if (item && item.item)
                        w = Math.max(w, item.item.preferredWidth + item.indent)
                }
                widest = w
                root.firstReplyItem = blocks.count > 0 && blocks.itemAt(0) ? blocks.itemAt(0).item : null
            }

            Repeater {
                id: blocks
                model: ReplyBlockModel {
                    id: replyModel
                    markdown: root.isUser ? "" : root.text
                    indent: Math.round(Theme.bodySize * 2)
                    codeBackground: Qt.tint(Theme.controlBackground, Qt.alpha(Theme.text, 0.09))
                    quoteText: Qt.tint(Theme.controlBackground, Qt.alpha(Theme.text, 0.68))
                    tableBorder: Qt.tint(Theme.controlBackground, Qt.alpha(Theme.text, 0.25))
                }
                onItemAdded: reply.measure()
                onItemRemoved: Qt.callLater(reply.measure)

                delegate: Loader {
                    id: block
                    required property int index
                    required property bool isCode
                    required property string html
                    required property string code
                    required property string language
                    required property int indent
                    x: indent
                    width: reply.width - indent
                    sourceComponent: isCode ? codeBlock : textBlock
                    onLoaded: reply.measure()

                    Component {
                        id: textBlock
                        BubbleText {
                            id: prose
                            readonly property real preferredWidth: Math.ceil(implicitWidth) + 1
                            objectName: "replyText"
                            textFormat: TextEdit.RichText
                            wrapMode: TextEdit.Wrap
                            tabStopDistance: replyModel.indent
                            color: root.noReply ? Theme.secondaryText : Theme.palette.text
                            font.italic: root.noReply
                            Accessible.name: (block.index === 0 ? qsTr("Ondrel") + ": " : "") + (text, getText(0, length))
                            onPreferredWidthChanged: reply.measure()
                            onMenuRequested: root.openMenu(true)
                            // A streamed token changes the text: what was selected in it stays
                            // selected while the text up to it is the same (not so in a bubble
                            // reused for another message).
                            function show() {
                                const start = selectionStart, end = selectionEnd
                                const selected = end > start ? getText(0, end) : ""
                                text = block.html
                                if (selected !== "" && end <= length && getText(0, end) === selected)
                                    select(start, end)
                            }
                            Component.onCompleted: show()
                            Connections {
                                target: block
                                function onHtmlChanged() { prose.show() }
                            }
                        }
                    }
                    Component {
                        id: codeBlock
                        CodeBlockView {
                            code: block.code
                            language: block.language
                            onPreferredWidthChanged: reply.measure()
                            onCopyRequested: replyModel.copyCode(block.index)
                            onMenuRequested: root.openMenu(true)
                        }
                    }
                }
            }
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
        visible: !root.isUser && count > 0
        message: root.message
    }
}
