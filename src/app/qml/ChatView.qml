import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// The chat pane of one conversation: the lazily built message list, the attachments area and
// the input row. PDFs can be attached with the attach button or dropped anywhere on the pane;
// their imports belong to the window's ConversationImporters and go on when the pane goes away. While
// a reply of this conversation runs, the stop button stands in the send button's place; it and
// Escape in the pane stop the reply. While another conversation's reply runs, a message can be
// typed but waits in the field. The newest reply can be regenerated (its bubble's button and menu, Ctrl+R).
Rectangle {
    id: root
    required property Conversation conversation
    required property ModelManager manager
    required property StoreContext context
    required property ConversationImporters imports
    // Where the PDF picker opens (ContentController.pickerFolder); a pick tells the folder it
    // was made in with pickerFolderChosen.
    required property url pickerFolder
    // Where a message typed but not sent waits while another conversation is shown.
    required property MessageDrafts drafts

    // Line breaks of a title (a first message of several lines) show as spaces.
    readonly property string title: DisplayText.singleLine(conversation.title)
    readonly property alias controller: chat
    readonly property alias inputField: field
    readonly property alias messageList: list
    readonly property alias isDropTargeted: dropArea.containsDrag
    property bool showingFileImporter: false
    // The input field takes the keyboard focus when the pane opens.
    property bool takesFocusOnOpen: true
    // A message to bring into view when the pane opens (a search's first match); null: none.
    property var initialMessageID
    // A damaged store open read-only takes no message, reply or attachment.
    readonly property bool canChange: !root.context.isReadOnly

    // Files were picked in `folder`: the next picker of the window opens there.
    signal pickerFolderChosen(url folder)

    color: Theme.windowBackground

    function inputText() {
        return chat.typedText(field.textDocument)
    }

    // A message is cleared from the field only once it is sent: while another conversation's
    // reply runs it stays, with the reason beside it, until Return is pressed again after it.
    function sendInput() {
        const text = inputText()
        if (root.manager.isGenerating)
            return
        startReply(() => {
            if (chat.send(text))
                field.clear()
        })
    }
    function regenerateReply() {
        startReply(() => chat.regenerate())
    }
    // The field is disabled while the reply is produced: the pane itself holds the focus then
    // (Escape stops the reply), and the field has it back when the reply ends, so the next
    // message can be typed at once.
    function startReply(start) {
        refocusAfterReply = field.activeFocus
        if (refocusAfterReply)
            root.forceActiveFocus()
        start()
        if (!root.manager.isGenerating && refocusAfterReply) {
            refocusAfterReply = false
            field.forceActiveFocus()
        }
    }
    property bool refocusAfterReply: false

    // A character typed while something else of the pane has the focus (a bubble whose text was
    // selected, the message list) goes into the message field rather than nowhere.
    Keys.onPressed: event => {
        const typed = event.text.length > 0 && event.text.charCodeAt(0) >= 32 && event.text !== "\u007f"
        if (!typed || (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
                || !fieldScroll.enabled || field.activeFocus)
            return
        field.forceActiveFocus()
        field.remove(field.selectionStart, field.selectionEnd)
        field.insert(field.cursorPosition, event.text)
        event.accepted = true
    }
    Keys.onEscapePressed: event => {
        if (chat.replyRunsHere)
            chat.stop()
        else
            event.accepted = false
    }
    Shortcut {
        sequence: "Ctrl+R"
        enabled: !root.manager.isGenerating && root.canChange
        onActivated: root.regenerateReply()
    }

    // Animated to where the end of the list was estimated to be, then placed exactly at the end:
    // the rows built on the way may be taller or shorter than the list guessed.
    function scrollToBottom() {
        if (list.count === 0)
            return
        if (!scrollAnimation.scrollTo(() => list.positionViewAtEnd()))
            settleAtEnd.start()
    }
    // Scrolls so that the bottom of `row` (a delegate of the list) is in view, without taking its
    // top out of view.
    function revealEnd(row) {
        const showsBottom = row.y + row.height + list.bottomMargin - list.height
        const target = Math.min(showsBottom, row.y - list.topMargin)
        if (target > list.contentY)
            revealAnimation.scrollTo(() => { list.contentY = target })
    }
    // Corrections after the animation, each after the list has laid out the previous one.
    Timer {
        id: settleAtEnd
        property int tries: 0
        interval: 0
        onTriggered: {
            if (list.count === 0 || scrollAnimation.running)
                return
            const before = list.contentY
            list.positionViewAtEnd()
            // The list places the last row at the bottom edge; its bottom margin shows too.
            const end = list.originY + list.contentHeight + list.bottomMargin - list.height
            if (list.contentY < end)
                list.contentY = end
            if (list.contentY !== before && ++tries < 4)
                restart()
            else
                tries = 0
        }
    }
    // Nothing scrolls by itself while the pane is being built: it opens at the top of the list.
    property bool shown: false

    ChatController {
        id: chat
        conversation: root.conversation
        manager: root.manager
        context: root.context
        imports: root.imports
    }

    // Scrolls once the list has laid out the change. A timer of the pane rather than a deferred
    // call, so nothing runs after the pane is gone.
    Timer {
        id: scrollLater
        interval: 0
        onTriggered: root.scrollToBottom()
    }
    Connections {
        target: root.manager
        function onStreamingTextChanged() { if (root.shown) scrollLater.restart() }
        function onIsGeneratingChanged() {
            if (!root.manager.isGenerating && root.refocusAfterReply) {
                root.refocusAfterReply = false
                field.forceActiveFocus()
            }
        }
    }
    Connections {
        target: chat.messages
        function onCountChanged() { if (root.shown) scrollLater.restart() }
    }
    onConversationChanged: {
        if (!shown)
            return
        shown = false
        takeDraft()
        shown = true
        scrollLater.restart()
    }
    function takeDraft() {
        field.clear()
        field.insert(0, drafts.text(conversation.id))
        field.cursorPosition = field.length
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ListView {
            id: list
            objectName: "messageList"
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Messages")
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: chat.messages
            spacing: Theme.wideSpacing
            topMargin: Theme.largeSpacing
            bottomMargin: Theme.largeSpacing
            boundsBehavior: Flickable.StopAtBounds
            reuseItems: true
            // The list's invisible default highlight stays where it is: gliding after the current
            // item, it would keep the window drawing frames.
            highlightFollowsCurrentItem: false
            // Shown only when the messages are taller than the list: an empty or short
            // conversation has nothing to scroll.
            ScrollBar.vertical: ScrollBar {
                objectName: "messageScrollBar"
                policy: list.count > 0 && list.contentHeight + list.topMargin + list.bottomMargin > list.height + 1
                        ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }


            AnimatedScroll {
                id: scrollAnimation
                view: list
                duration: 150
                easing.type: Easing.OutQuad
                onFinished: settleAtEnd.restart()
            }
            AnimatedScroll {
                id: revealAnimation
                view: list
                duration: 150
                easing.type: Easing.OutQuad
            }

            delegate: MessageBubbleView {
                required property string bubbleText
                required property var messageID
                required property bool isNewestReply
                required property bool isNoReply
                x: Theme.largeSpacing
                width: ListView.view.width - 2 * Theme.largeSpacing
                text: bubbleText
                noReply: isNoReply
                canRegenerate: isNewestReply
                regenerateEnabled: !root.manager.isGenerating && root.canChange
                onCopyRequested: chat.copyMessage(messageID)
                onRegenerateRequested: root.regenerateReply()
                ListView.onReused: sourcesExpanded = false
                // Expanded sources are brought into view once their rows are laid out.
                property bool revealsSources: false
                onSourcesExpandedChanged: revealsSources = sourcesExpanded
                onHeightChanged: {
                    if (revealsSources) {
                        revealsSources = false
                        root.revealEnd(this)
                    }
                }
            }
        }

        AttachmentsArea {
            objectName: "attachmentsArea"
            Layout.fillWidth: true
            visible: chat.showsAttachments
            conversation: root.conversation
            importer: chat.importer
            onRemoveRequested: document => chat.removeDocument(document)
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.separator
        }

        Label {
            objectName: "replyElsewhereNote"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.wideSpacing
            Layout.rightMargin: Theme.wideSpacing
            Layout.topMargin: Theme.spacing
            visible: chat.replyRunsElsewhere && !chat.isBlank(field.text)
            text: qsTr("Ondrel is replying in \u201c%1\u201d. Your message stays here; send it when that reply has ended.")
                  .arg(DisplayText.singleLine(chat.replyTitle).trim())
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8

            SymbolButton {
                objectName: "attachButton"
                symbol: "paperclip"
                help: qsTr("Attach a PDF")
                size: Theme.title3Size * 1.4
                color: Theme.secondaryText
                enabled: root.canChange && !(chat.importer?.isImporting ?? false)
                onClicked: root.showingFileImporter = true
            }
            // Return sends; Shift+Return starts a new line. The field grows with its lines up to
            // a few, then scrolls.
            ScrollView {
                id: fieldScroll
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(field.implicitHeight, Theme.bodySize * 9)
                enabled: !chat.replyRunsHere && root.canChange
                background: Rectangle {
                    radius: 8
                    color: Theme.textBackground
                    border.width: 0
                }
                TextArea {
                    id: field
                    objectName: "inputField"
                    placeholderText: root.canChange ? qsTr("Message Ondrel...")
                                                    : qsTr("This store is open read-only")
                    padding: 8
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: Theme.bodySize
                    background: null
                    onTextChanged: {
                        if (!root.shown)
                            return
                        root.drafts.setText(root.conversation.id, root.inputText())
                        chat.typedTextChanged(root.inputText())
                    }
                    Accessible.name: qsTr("Message")
                    Keys.onPressed: event => {
                        // Tab and Shift+Tab move to the next and previous control; Ctrl+Tab types
                        // a tab.
                        if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                            event.accepted = true
                            if (event.key === Qt.Key_Tab && (event.modifiers & Qt.ControlModifier)) {
                                field.remove(field.selectionStart, field.selectionEnd)
                                field.insert(field.cursorPosition, "\t")
                            } else {
                                const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                                field.nextItemInFocusChain(forward).forceActiveFocus(
                                    forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                            }
                            return
                        }
                        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                            return
                        event.accepted = true
                        if (event.modifiers & Qt.ShiftModifier) {
                            field.remove(field.selectionStart, field.selectionEnd)
                            field.insert(field.cursorPosition, "\n")
                        } else
                            root.sendInput()
                    }
                }
            }
            SymbolButton {
                objectName: "sendButton"
                accessibleName: qsTr("Send")
                visible: !chat.replyRunsHere
                symbol: "arrow.up.circle.fill"
                size: Theme.titleSize * 1.4
                color: Theme.accent
                enabled: !root.manager.isGenerating && root.canChange && !chat.isBlank(field.text)
                onClicked: root.sendInput()
            }
            SymbolButton {
                objectName: "stopButton"
                visible: chat.replyRunsHere
                symbol: "stop.circle.fill"
                help: qsTr("Stop")
                size: Theme.titleSize * 1.4
                color: Theme.accent
                onClicked: chat.stop()
            }
        }
    }

    // An empty conversation says what the pane is for, in the middle of the message list.
    Label {
        objectName: "emptyChatHint"
        width: Math.min(list.width - 48, 420)
        x: list.x + (list.width - width) / 2
        y: list.y + (list.height - height) / 2
        visible: list.count === 0
        text: root.canChange ? qsTr("Send a message to start, or attach a PDF to ask about it.")
                             : qsTr("This conversation has no messages.")
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: Theme.bodySize
        color: Theme.secondaryText
    }

    PdfPicker {
        id: picker
        objectName: "pdfPicker"
        folder: root.pickerFolder
        onPicked: urls => {
            root.pickerFolderChosen(folder)
            chat.importFiles(urls)
        }
        onClosed: root.showingFileImporter = false
    }
    onShowingFileImporterChanged: if (showingFileImporter) picker.open()

    DropArea {
        id: dropArea
        objectName: "dropArea"
        anchors.fill: parent
        keys: ["text/uri-list"]
        enabled: root.canChange
        // Files that hold no PDF show the refusal while they hover; dropped anyway, each is
        // listed with its reason.
        onEntered: drag => dropHighlight.refused = !chat.offersPdf(drag.urls)
        onDropped: drop => {
            chat.importFiles(drop.urls)
            drop.accept(Qt.CopyAction)
        }
    }

    DropHighlight {
        id: dropHighlight
        objectName: "dropHighlight"
        anchors.fill: parent
        anchors.margins: Theme.spacing
        visible: dropArea.containsDrag
    }

    Component.onCompleted: {
        takeDraft()
        const row = initialMessageID ? chat.messages.rowOf(initialMessageID) : -1
        if (row >= 0)
            list.positionViewAtIndex(row, ListView.Center)
        shown = true
        if (takesFocusOnOpen)
            field.forceActiveFocus()
    }
}
