import QtQuick
import QtTest
import QtQuick.Controls
import Ondrel
import "ChatPane.js" as ChatPane

// The chat pane: sending, the streamed reply in its bubble, the attachments area, the chips,
// the drop target and its highlight.
TestCase {
    id: testCase
    name: "Chat"
    when: windowShown
    visible: true
    width: 1000
    height: 700

    Component {
        id: contentComponent
        ContentView { anchors.fill: parent }
    }

    // The root view of the latest readyChat.
    property var content: null

    // A ready window showing `conversation` (or a new chat) in its pane.
    function readyChat(context, conversation) { return ChatPane.readyChat(context, conversation) }
    function bubbleTexts(chat) { return ChatPane.bubbleTexts(chat) }

    function test_send_button_follows_the_text_data() {
        return [
            { tag: "empty", text: "", enabled: false },
            { tag: "spaces and line breaks", text: "  \t ", enabled: false },
            { tag: "no-break space", text: "\u00a0\u2003", enabled: false },
            { tag: "text", text: "  hi ", enabled: true },
        ]
    }
    function test_send_button_follows_the_text(data) {
        const chat = readyChat(fixture.newContext())
        chat.inputField.text = data.text
        compare(findChild(chat, "sendButton").enabled, data.enabled)
    }

    // The box drawn behind the message field: its own background, or that of a scroll view around it.
    function fieldBox(field) {
        for (let item = field; item; item = item.parent)
            if (item.background)
                return item.background
        return null
    }
    function test_focused_input_field_has_the_plain_style_without_a_border() {
        const chat = readyChat(fixture.newContext())
        tryVerify(() => chat.inputField.activeFocus)
        waitForRendering(chat)
        const box = fieldBox(chat.inputField)
        verify(box !== null)
        compare(box.border.width, 0)
    }

    function test_return_on_white_space_clears_the_field_and_sends_nothing() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        tryVerify(() => chat.inputField.activeFocus)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        compare(chat.inputField.text, "")
        wait(50)
        compare(chat.conversation.messages.length, 0)
        verify(!chat.manager.isGenerating)
    }

    function test_reply_streams_into_its_own_bubble() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        const manager = chat.manager
        let seen = []
        let disabledWhileGenerating = true
        const record = () => {
            const list = chat.messageList
            if (list.count < 2)
                return
            const item = list.itemAtIndex(1)
            if (item && seen[seen.length - 1] !== item.text)
                seen.push(item.text)
            if (manager.isGenerating && (chat.inputField.enabled || findChild(chat, "sendButton").enabled))
                disabledWhileGenerating = false
        }
        chat.messageList.countChanged.connect(record)
        manager.streamingTextChanged.connect(() => Qt.callLater(record))

        chat.inputField.text = "Hello there"
        keyClick(Qt.Key_Return)
        compare(chat.inputField.text, "")
        tryVerify(() => !manager.isGenerating && chat.conversation.messages.length === 2, 60000)
        record()

        const stored = chat.conversation.sortedMessages
        compare(stored[0].text, "Hello there")
        compare(seen[0], "\u2026")
        verify(seen.length >= 3, "expected the placeholder, some streamed text and the final text: " + seen)
        compare(seen[seen.length - 1], stored[1].text === "" ? "No reply" : stored[1].text)
        verify(disabledWhileGenerating)
        compare(bubbleTexts(chat), ["Hello there", seen[seen.length - 1]])
        compare(chat.title, "Hello there")
        // The field lost its focus while disabled; it has it back for the next message.
        tryVerify(() => chat.inputField.activeFocus)
    }

    // A reply left empty by quitting while it was produced does not look as if it were still
    // being thought of.
    function test_stored_empty_reply_shows_no_reply() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Quit during reply", 10)
        fixture.addMessage(conversation, "user", "**Bold** question")
        fixture.addMessage(conversation, "assistant", "")
        const chat = readyChat(context, conversation)
        compare(bubbleTexts(chat), ["**Bold** question", "No reply"])
        verify(chat.messageList.itemAtIndex(1).textItem.font.italic)
        verify(!chat.messageList.itemAtIndex(0).textItem.font.italic)
        // The user's own message is shown exactly as typed, Markdown markers included.
        const bubble = chat.messageList.itemAtIndex(0)
        compare(bubble.textItem.getText(0, bubble.textItem.length), "**Bold** question")
    }

    function test_bubbles_sit_on_their_author_side() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Sides", 10)
        fixture.addMessage(conversation, "user", "short")
        fixture.addMessage(conversation, "assistant", "word ".repeat(400))
        const chat = readyChat(context, conversation)
        const list = chat.messageList
        const user = findChild(list.itemAtIndex(0), "bubble")
        const userItem = list.itemAtIndex(0)
        compare(user.x + user.width, userItem.width)
        verify(user.x >= 40)
        const assistant = findChild(list.itemAtIndex(1), "bubble")
        compare(assistant.x, 0)
        compare(assistant.width, 620)
        verify(assistant.height > 100)
    }

    // A reply given passages shows "Sources: N passages" under its bubble, collapsed; expanded,
    // one row per passage in prompt order with the file name, the passage number and its first
    // words; a click shows the whole passage; a removed document's passages read "(removed)".
    function test_sources_under_a_reply_expand_and_show_removed_passages() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Sources", 10)
        const report = fixture.addDocument(context, conversation, "report.pdf", 0)
        const budgetText = "The committee met on the first of March to discuss the budget for the coming year and "
                   + "agreed to set aside funds for the new library wing."
        const opening = fixture.addChunk(context, report, "Annual report of the society.")
        const budget = fixture.addChunk(context, report, budgetText)
        const letters = fixture.addDocument(context, conversation, "letters.pdf", 0)
        const letter = fixture.addChunk(context, letters, "Dear friend, the boats arrived.")
        fixture.addMessage(conversation, "user", "What about the budget?")
        fixture.addReplyWithSources(conversation, "It was set aside.", [budget, letter, opening])
        fixture.addMessage(conversation, "assistant", "A reply without passages.")
        const chat = readyChat(context, conversation)
        const list = chat.messageList

        const sourcesOf = row => { list.positionViewAtIndex(row, 0); return findChild(list.itemAtIndex(row), "sourcesView") }
        verify(!sourcesOf(0).visible)    // the question
        verify(!sourcesOf(2).visible)    // a reply without passages
        verify(sourcesOf(1).visible)
        const item = list.itemAtIndex(1)
        const header = findChild(item, "sourcesHeader")
        compare(findChild(item, "sourcesSummary").text, "Sources: 3 passages")
        compare(findChild(item, "sourceRow0"), null)   // collapsed

        const collapsedHeight = item.height
        mouseClick(header)
        tryVerify(() => findChild(item, "sourceRow2") !== null)
        tryVerify(() => item.height > collapsedHeight)   // the rows are laid out before the next frame
        const rowText = n => findChild(findChild(item, "sourceRow" + n), "sourceText").text
        compare(rowText(0), "report.pdf, passage 2: The committee met on the first of March to discuss the budget\u2026")
        compare(rowText(1), "letters.pdf, passage 1: Dear friend, the boats arrived.")
        compare(rowText(2), "report.pdf, passage 1: Annual report of the society.")

        mouseClick(findChild(item, "sourceRow0"))
        compare(rowText(0), "report.pdf, passage 2: " + budgetText)
        mouseClick(findChild(item, "sourceRow0"))
        verify(rowText(0).endsWith("\u2026"))
        mouseClick(header)
        tryCompare(findChild(item, "sourceRows"), "count", 0)
        mouseClick(header)
        tryCompare(findChild(item, "sourceRows"), "count", 3)

        chat.controller.removeDocument(letters)
        tryCompare(findChild(findChild(item, "sourceRow1"), "sourceText"), "text", "letters.pdf (removed)")
        verify(rowText(0).startsWith("report.pdf, passage 2: "))
        compare(rowText(2), "report.pdf, passage 1: Annual report of the society.")
        // A removed passage is not counted as a source.
        compare(findChild(item, "sourcesSummary").text, "Sources: 2 passages, 1 removed")

        // The same after reading the store again.
        const again = fixture.reopen(context)
        const stored = again.conversations.conversationAt(0).sortedMessages[1].sources
        compare(stored.length, 3)
        compare(stored[0].document, "report.pdf")
        compare(stored[0].index, 1)
        verify(stored[1].removed)
        compare(stored[1].document, "letters.pdf")
        compare(stored[2].text, "Annual report of the society.")

        // With every passage removed, the reply has no sources left to count.
        chat.controller.removeDocument(report)
        tryCompare(findChild(item, "sourcesSummary"), "text", "Sources: removed with their documents")
        compare(rowText(0), "report.pdf (removed)")
    }

    function test_attachments_area_and_chips() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Docs", 10)
        const chat = readyChat(context, conversation)
        const area = findChild(chat, "attachmentsArea")
        verify(!area.visible)

        const longName = "a-quite-long-annual-report-file-name-for-the-board-2026-final.pdf"
        const document = fixture.addDocument(context, conversation, longName, 1)
        tryVerify(() => area.visible)
        const chip = () => findChild(area, "chunkCount")
        compare(chip().text, "1 passage")
        fixture.addChunks(context, document, 4)
        compare(chip().text, "5 passages")
        // While a new sentence encoder embeds its chunks again, the chip says how far it has come.
        document.embeddingProgress = "Embedding chunk 2 of 5..."
        compare(chip().text, "Embedding chunk 2 of 5...")
        document.embeddingProgress = ""
        compare(chip().text, "5 passages")

        const name = findChild(area, "fileName")
        verify(name.width <= 180)
        verify(name.truncated)
        compare(findChild(area, "importFailure0"), null)

        waitForRendering(chat)
        mouseClick(findChild(area, "removeButton"))
        compare(conversation.documents.length, 0)
        verify(!area.visible)
        const again = fixture.reopen(context)
        compare(again.conversations.conversationAt(0).documents.length, 0)
    }

    function test_drop_highlight_follows_the_drag_and_takes_no_clicks() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        const highlight = findChild(chat, "dropHighlight")
        const file = fixture.fileUrl(fixture.writeTextFile("notes.txt", "plain text"))
        const window = chat.Window.window
        const centre = chat.mapToItem(null, chat.width / 2, chat.height / 2)
        verify(!highlight.visible)

        fixture.dragEnter(window, centre, [file])
        verify(highlight.visible)
        verify(chat.isDropTargeted)

        // Clicks reach the input row beneath the highlight.
        chat.inputField.text = "through the highlight"
        mouseClick(findChild(chat, "sendButton"))
        compare(chat.inputField.text, "")

        fixture.dragLeave(window)
        verify(!highlight.visible)
    }

    function test_dropping_a_file_that_is_not_a_pdf_shows_the_import_error() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        const area = findChild(chat, "attachmentsArea")
        const file = fixture.fileUrl(fixture.writeTextFile("notes.txt", "plain text"))
        const centre = chat.mapToItem(null, chat.width / 2, chat.height / 2)
        verify(fixture.drop(chat.Window.window, centre, [file]))
        verify(!findChild(chat, "dropHighlight").visible)
        tryVerify(() => findChild(area, "importError") !== null)
        compare(findChild(area, "importError").text, "notes.txt: Only PDF files are supported.")
        verify(area.visible)
        verify(!findChild(area, "chipStrip").visible)
    }

    function test_dropping_a_pdf_attaches_it_with_a_growing_chunk_count() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        const area = findChild(chat, "attachmentsArea")
        const pdf = fixture.fileUrl(fixture.testDataDirectory + "/pdfs/crazyones-pdfa.pdf")
        const centre = chat.mapToItem(null, chat.width / 2, chat.height / 2)
        let counts = []
        verify(fixture.drop(chat.Window.window, centre, [pdf]))
        tryVerify(() => {
            const label = findChild(area, "chunkCount")
            if (label && counts[counts.length - 1] !== label.text)
                counts.push(label.text)
            return !chat.controller.importer.isImporting && chat.conversation.documents.length === 1
        }, 30000)
        compare(findChild(area, "fileName").text, "crazyones-pdfa.pdf")
        const chunks = chat.conversation.documents[0].chunks.length
        verify(chunks > 0)
        tryCompare(findChild(area, "chunkCount"), "text", chunks + (chunks === 1 ? " passage" : " passages"))
    }

    // Files dropped together that fail are each listed by name with their own reason, and stay
    // listed, in any pane of the conversation, until dismissed.
    function test_every_failed_file_is_reported_until_dismissed() {
        const context = fixture.newContext()
        const other = fixture.addConversation(context, "Elsewhere", 30)
        const conversation = fixture.addConversation(context, "Files", 10)
        const chat = readyChat(context, conversation)
        const content = testCase.content
        const pdfs = fixture.testDataDirectory + "/pdfs/"
        const files = [
            { path: pdfs + "crazyones-pdfa.pdf" },
            { path: pdfs + "libreoffice-writer-password.pdf",
              shown: "libreoffice-writer-password.pdf: This PDF is password-protected, so its text cannot be read." },
            { path: fixture.writeTextFile("notes.txt", "plain text"), shown: "notes.txt: Only PDF files are supported." },
            { path: fixture.writeTextFile("letter.pdf", "Dear reader, plain text."), shown: "letter.pdf: This file is not a PDF." },
            { path: fixture.writeTextFile("empty.pdf", ""), shown: "empty.pdf: This file is empty." },
            { path: pdfs + "grayscale-image.pdf",
              shown: "grayscale-image.pdf: Could not read text from this PDF. It may be a scanned image." },
        ]
        verify(fixture.drop(chat.Window.window, chat.mapToItem(null, chat.width / 2, chat.height / 2),
                            files.map(file => fixture.fileUrl(file.path))))
        const importer = chat.controller.importer
        const expected = files.filter(file => file.shown).map(file => file.shown)
        const shownFailures = pane => {
            const area = findChild(pane, "attachmentsArea")
            let texts = []
            for (let row = 0; findChild(area, "importFailure" + row); ++row)
                texts.push(findChild(findChild(area, "importFailure" + row), "importError").text)
            return texts
        }
        tryVerify(() => !importer.isImporting && shownFailures(chat).length === expected.length, 30000)
        compare(shownFailures(chat), expected)
        compare(conversation.documents.length, 1)

        const area = findChild(chat, "attachmentsArea")
        waitForRendering(area)
        mouseClick(findChild(findChild(area, "importFailure1"), "dismissFailureButton"))
        expected.splice(1, 1)
        tryCompare(shownFailures(chat), "length", expected.length)
        compare(shownFailures(chat), expected)

        content.controller.selectConversation(other.id)
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation === other)
        content.controller.selectConversation(conversation.id)
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation === conversation)
        compare(shownFailures(findChild(content, "chatView")), expected)
    }

    // Imports belong to the window: leaving the pane neither stops a running import nor drops the
    // files queued behind it, and a pane opened again on the conversation shows the same import.
    function test_imports_go_on_when_the_pane_is_replaced() {
        const context = fixture.newContext()
        const first = fixture.addConversation(context, "With documents", 20)
        const other = fixture.addConversation(context, "Elsewhere", 30)
        const chat = readyChat(context, first)
        const content = testCase.content
        const before = first.updatedAt
        let files = []
        for (let i = 0; i < 3; ++i)
            files.push(fixture.fileUrl(fixture.writePdf("long-" + i + ".pdf", 60, 400)))
        const importer = chat.controller.importer
        verify(fixture.drop(chat.Window.window, chat.mapToItem(null, chat.width / 2, chat.height / 2), files))
        tryVerify(() => importer.isImporting)

        content.controller.selectConversation(other.id)
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation === other)
        content.controller.selectConversation(first.id)
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation === first)
        const again = findChild(content, "chatView")
        compare(again.controller.importer, importer)
        compare(findChild(again, "importProgress").visible, importer.isImporting)

        content.controller.selectConversation(other.id)
        tryVerify(() => !importer.isImporting && first.documents.length === 3, 60000)
        compare(importer.lastError, "")
        verify(first.updatedAt > before)
        const reopened = fixture.reopen(context).conversations
        let stored = null
        for (let row = 0; row < reopened.count; ++row)
            if (reopened.conversationAt(row).id === first.id)
                stored = reopened.conversationAt(row)
        compare(stored.documents.length, 3)
        for (let d = 0; d < 3; ++d) {
            compare(stored.documents[d].fileName, "long-" + d + ".pdf")
            compare(stored.documents[d].chunks.length, first.documents[d].chunks.length)
            verify(stored.documents[d].chunks.length > 100)
        }
    }

    function test_import_spinner_is_visible() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        const file = fixture.fileUrl(fixture.writePdf("spinner.pdf", 200, 400))
        verify(fixture.drop(chat.Window.window, chat.mapToItem(null, chat.width / 2, chat.height / 2), [file]))
        const spinner = findChild(findChild(chat, "attachmentsArea"), "importSpinner")
        tryVerify(() => spinner.visible && spinner.width > 0)
        verify(spinner.width >= 20 && spinner.height >= 20, spinner.width + "x" + spinner.height)
        waitForRendering(spinner)
        const image = grabImage(spinner)
        const background = image.pixel(0, 0)
        let drawn = 0
        for (let y = 0; y < image.height; ++y)
            for (let x = 0; x < image.width; ++x)
                drawn += image.pixel(x, y) !== background ? 1 : 0
        verify(drawn >= 40, "the spinner draws " + drawn + " pixels")
        tryVerify(() => !chat.controller.importer.isImporting, 60000)
    }

    function test_bubbles_show_every_character_and_line_break_data() {
        return [
            { tag: "template argument", text: "Please use std::vector<int> here", shown: "Please use std::vector<int> here" },
            { tag: "comparison", text: "a < b && b > c", shown: "a < b && b > c" },
            { tag: "tags stay text", text: "<b>x</b> &amp;", shown: "<b>x</b> &amp;" },
            { tag: "line breaks", text: "Line one.\nLine two.", shown: "Line one.\u2028Line two." },
            { tag: "block markdown", text: "# Heading?\n- item", shown: "Heading?\u2029\u2022\titem" },
            { tag: "inline markdown", text: "**bold** and `code`", shown: "bold and code" },
        ]
    }
    function test_bubbles_show_every_character_and_line_break(data) {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Texts", 10)
        fixture.addMessage(conversation, "assistant", data.text)
        const chat = readyChat(context, conversation)
        const body = chat.messageList.itemAtIndex(0).textItem
        compare(body.getText(0, body.length), data.shown)
        if (data.tag === "line breaks")
            verify(body.lineCount === 2)
        if (data.tag === "tags stay text")
            verify(!body.getFormattedText(0, body.length).includes("font-weight:700"))
    }

    function test_shift_return_starts_a_new_line_and_return_sends() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        tryVerify(() => chat.inputField.activeFocus)
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_Return, Qt.ShiftModifier)
        keyClick(Qt.Key_B)
        compare(chat.inputText(), "a\nb")
        compare(chat.conversation.messages.length, 0)
        keyClick(Qt.Key_Return)
        compare(chat.inputText(), "")
        compare(chat.conversation.sortedMessages[0].text, "a\nb")
        // A title of several lines shows on one line.
        compare(chat.title, "a b")
        tryVerify(() => !chat.manager.isGenerating, 60000)
    }

    function test_typed_text_is_sent_as_typed() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        chat.inputField.insert(0, "a\u00a0b  c")
        chat.sendInput()
        compare(chat.conversation.sortedMessages[0].text, "a\u00a0b  c")
        tryVerify(() => !chat.manager.isGenerating, 60000)
    }

    function fillConversation(context, title, count) {
        const conversation = fixture.addConversation(context, title, 10)
        for (let i = 0; i < count; ++i)
            fixture.addMessage(conversation, i % 2 ? "assistant" : "user",
                               i % 7 === 3 ? ("A longer reply, line " + i + ". ").repeat(8) : "Message " + i)
        return conversation
    }
    function lastRowIsInView(list) {
        const last = list.itemAtIndex(list.count - 1)
        // Its bottom edge is on screen (a reply may be taller than the list).
        return last !== null && last.y + last.height <= list.contentY + list.height + 1
            && last.y + last.height >= list.contentY
    }

    function test_opening_a_long_conversation_starts_at_the_top_without_blank_space() {
        const context = fixture.newContext()
        const chat = readyChat(context, fillConversation(context, "Long", 80))
        const list = chat.messageList
        wait(300)
        compare(list.contentY, list.originY - list.topMargin)
        verify(list.contentY + list.height <= list.originY + list.contentHeight + list.bottomMargin + 1)
        verify(list.itemAtIndex(0) !== null)
    }

    function test_sending_in_a_long_conversation_scrolls_to_the_very_end() {
        const context = fixture.newContext()
        const chat = readyChat(context, fillConversation(context, "Very long", 200))
        const list = chat.messageList
        chat.inputField.text = "one more"
        chat.sendInput()
        compare(list.count, 202)
        tryVerify(() => lastRowIsInView(list), 5000)
        tryVerify(() => !chat.manager.isGenerating, 60000)
        tryVerify(() => lastRowIsInView(list), 5000)
    }

    function test_chips_scroll_with_a_vertical_wheel_and_by_dragging() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Many documents", 10)
        for (let i = 0; i < 14; ++i)
            fixture.addDocument(context, conversation, "annual-report-number-" + i + ".pdf", 2)
        const chat = readyChat(context, conversation)
        const strip = findChild(findChild(chat, "attachmentsArea"), "chipStrip")
        waitForRendering(strip)
        verify(strip.contentWidth > strip.width)
        mouseWheel(strip, strip.width / 2, strip.height / 2, 0, -120)
        tryVerify(() => strip.contentX > 0)
        strip.contentX = 0
        const bar = findChild(strip, "chipScrollBar")
        verify(bar.visible)
        mouseDrag(bar, 5, bar.height / 2, strip.width / 2, 0)
        tryVerify(() => strip.contentX > 0)
    }

    // The picker lists folders and PDFs of any letter case, takes several files at once, opens in
    // the home folder and then where files were last picked from in the window, in any pane.
    function test_file_picker_attaches_several_pdfs() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        const folder = fixture.makeFolder("picker")
        fixture.makeFolder("picker/sub")
        const source = fixture.testDataDirectory + "/pdfs/crazyones-pdfa.pdf"
        fixture.writeTextFile("picker/notes.txt", "plain text")
        fixture.writePdf("picker/a.pdf", 2, 50)
        fixture.writePdf("picker/B.Pdf", 2, 50)
        const picker = findChild(chat, "pdfPicker")
        compare(picker.folder, PickerPaths.home())

        mouseClick(findChild(chat, "attachButton"))
        tryVerify(() => picker.opened)
        picker.folder = fixture.fileUrl(folder)
        const list = findChild(picker.contentItem, "pickerList")
        tryCompare(list, "count", 3)
        const row = name => findChild(list, "pickerRow:" + name)
        tryVerify(() => row("sub") && row("a.pdf") && row("B.Pdf")) // rows are built after the count
        verify(!row("notes.txt"))

        mouseClick(row("a.pdf"))
        mouseClick(row("B.Pdf"), 5, 5, Qt.LeftButton, Qt.ControlModifier)
        compare(picker.chosenCount, 2)
        mouseClick(row("sub"), 5, 5, Qt.LeftButton, Qt.ControlModifier) // folders are not attached
        compare(picker.chosenCount, 2)
        mouseClick(findChild(picker.contentItem, "pickerAttach"))
        verify(!picker.opened)
        const importer = chat.controller.importer
        tryVerify(() => !importer.isImporting && chat.conversation.documents.length === 2, 30000)
        compare(chat.conversation.documents[0].fileName, "a.pdf")
        compare(chat.conversation.documents[1].fileName, "B.Pdf")

        mouseClick(findChild(chat, "attachButton"))
        tryVerify(() => picker.opened)
        compare(picker.folder, fixture.fileUrl(folder))
        keyClick(Qt.Key_L, Qt.ControlModifier)
        keySequence("ctrl+a")
        for (const c of source)
            keyClick(c)
        keyClick(Qt.Key_Return)
        verify(!picker.opened)
        tryVerify(() => !importer.isImporting && chat.conversation.documents.length === 3, 30000)
        compare(chat.conversation.documents[2].fileName, "crazyones-pdfa.pdf")

        // The folder is the window's: another conversation's pane opens its picker there too.
        const content = testCase.content
        const first = chat.conversation
        content.controller.newConversation()
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation !== first)
        compare(findChild(findChild(content, "chatView"), "pdfPicker").folder, fixture.fileUrl(folder))
    }

    // While a reply runs the stop button stands where the send button was; clicking it ends the
    // reply with the text shown so far, stored as it is at the token limit.
    function test_stop_button_ends_the_reply_with_the_text_so_far() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        const manager = chat.manager
        fixture.setReplyTokenLimit(manager, 3000)
        const sendButton = findChild(chat, "sendButton")
        const stopButton = findChild(chat, "stopButton")
        verify(sendButton.visible)
        verify(!stopButton.visible)
        let shown = []
        const record = () => {
            if (manager.isGenerating && manager.streamingText !== "")
                shown.push(manager.streamingText)
        }
        manager.streamingTextChanged.connect(record)

        chat.inputField.text = "Tell me a long story"
        keyClick(Qt.Key_Return)
        verify(manager.isGenerating)
        verify(stopButton.visible && stopButton.enabled)
        verify(!sendButton.visible)
        compare(stopButton.symbol, "stop.circle.fill")
        tryVerify(() => shown.length >= 3, 20000)
        mouseClick(stopButton)
        tryVerify(() => !manager.isGenerating, 20000)
        manager.streamingTextChanged.disconnect(record)

        verify(shown.length < 2000, "the reply ran on after the stop: " + shown.length + " tokens")
        const reply = chat.conversation.sortedMessages[1]
        compare(reply.text, shown[shown.length - 1])
        compare(fixture.reopen(context).conversations.conversationAt(0).sortedMessages[1].text, reply.text)
        compare(bubbleTexts(chat), ["Tell me a long story", reply.text])
        verify(sendButton.visible)
        verify(!stopButton.visible)
        tryVerify(() => chat.inputField.activeFocus)
    }

    // Escape in the pane stops the reply; here it comes while a long conversation is being read,
    // so the reply stops before its first token: it stays empty, its bubble shows "…" only while
    // it runs and then "No reply", and the export says so under its heading.
    function test_escape_stops_the_reply_before_its_first_token() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Long", 10)
        fixture.addMessage(conversation, "user", "word ".repeat(6000))
        fixture.addMessage(conversation, "assistant", "An earlier answer.")
        const chat = readyChat(context, conversation)
        const manager = chat.manager
        let shown = 0
        const record = () => { if (manager.streamingText !== "") ++shown }
        manager.streamingTextChanged.connect(record)
        tryVerify(() => chat.inputField.activeFocus)
        chat.inputField.text = "And now?"
        keyClick(Qt.Key_Return)
        verify(manager.isGenerating)
        compare(bubbleTexts(chat)[3], "\u2026")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !manager.isGenerating, 30000)
        manager.streamingTextChanged.disconnect(record)
        compare(shown, 0)
        const messages = chat.conversation.sortedMessages
        compare(messages.length, 4)
        compare(messages[3].text, "")
        compare(bubbleTexts(chat)[3], "No reply")
        const file = fixture.makeFolder("stopped-export") + "/stopped.md"
        compare(testCase.content.controller.exportConversation(conversation, fixture.fileUrl(file), "markdown"), "")
        verify(fixture.readTextFile(file).endsWith("\n## You\n\nAnd now?\n\n## Ondrel\n\n*No reply*\n"),
               fixture.readTextFile(file).slice(-80))
        compare(fixture.reopen(context).conversations.conversationAt(0).sortedMessages[3].text, "")
        // the pane goes on: the field has the focus back and Escape does nothing more
        tryVerify(() => chat.inputField.activeFocus)
        keyClick(Qt.Key_Escape)
        verify(!manager.isGenerating)
    }

    // While one conversation's reply runs, a message typed in another one stays in its field with
    // the reason beside it, and Return sends it once the reply has ended. The stop button and the
    // reply's placeholder stay with the conversation whose reply runs.
    function test_a_message_typed_while_another_conversation_streams_is_kept() {
        const context = fixture.newContext()
        const busy = fixture.addConversation(context, "Long", 10)
        fixture.addMessage(busy, "user", "word ".repeat(6000))
        fixture.addMessage(busy, "assistant", "An earlier answer.")
        let chat = readyChat(context, busy)
        const content = testCase.content
        const manager = chat.manager
        tryVerify(() => chat.inputField.activeFocus)
        chat.inputField.text = "And now?"
        keyClick(Qt.Key_Return)
        verify(manager.isGenerating)

        keyClick(Qt.Key_N, Qt.ControlModifier)
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation !== busy)
        chat = findChild(content, "chatView")
        const other = chat.conversation
        waitForRendering(chat)
        const stopButton = findChild(chat, "stopButton")
        const sendButton = findChild(chat, "sendButton")
        const note = findChild(chat, "replyElsewhereNote")
        verify(!stopButton.visible)
        verify(sendButton.visible)
        verify(!note.visible)
        tryVerify(() => chat.inputField.activeFocus)
        for (const c of "Second")
            keyClick(c)
        compare(chat.inputText(), "Second")
        verify(note.visible)
        verify(note.text.includes("\u201cLong\u201d"), note.text)
        verify(!sendButton.enabled)

        keyClick(Qt.Key_Return)
        mouseClick(sendButton)
        verify(manager.isGenerating, "the reply ended before the test could type: make its prompt longer")
        compare(chat.inputText(), "Second")
        compare(other.messages.length, 0)
        // Escape here leaves the other conversation's reply running.
        keyClick(Qt.Key_Escape)
        verify(manager.isGenerating)
        compare(busy.sortedMessages.length, 4)

        // The running reply's pane has the stop button and the placeholder; the message waits
        // for its own conversation to be opened again.
        const openPane = conversation => {
            content.controller.selectConversation(conversation.id)
            tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation === conversation)
            return findChild(content, "chatView")
        }
        const busyPane = openPane(busy)
        verify(findChild(busyPane, "stopButton").visible)
        verify(!findChild(busyPane, "replyElsewhereNote").visible)
        compare(busyPane.inputText(), "")
        chat = openPane(other)
        compare(chat.inputText(), "Second")
        verify(findChild(chat, "replyElsewhereNote").visible)
        compare(bubbleTexts(chat), [])
        const sendAgain = findChild(chat, "sendButton")

        tryVerify(() => !manager.isGenerating, 60000)
        verify(!findChild(chat, "replyElsewhereNote").visible)
        verify(sendAgain.enabled)
        tryVerify(() => chat.inputField.activeFocus)
        keyClick(Qt.Key_Return)
        compare(chat.inputText(), "")
        compare(other.sortedMessages.length, 2)
        compare(other.sortedMessages[0].text, "Second")
        tryVerify(() => !manager.isGenerating, 60000)
        // A sent message leaves no draft behind.
        openPane(busy)
        compare(openPane(other).inputText(), "")
    }

    // Only the newest reply has the regenerate button and menu item; either streams a new reply
    // into that message and leaves every other one as it was.
    function test_regenerate_replaces_only_the_newest_reply() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Regenerate", 10)
        fixture.addMessage(conversation, "user", "First question")
        fixture.addMessage(conversation, "assistant", "First answer")
        fixture.addMessage(conversation, "user", "Second question")
        fixture.addMessage(conversation, "assistant", "Second answer")
        const chat = readyChat(context, conversation)
        const manager = chat.manager
        fixture.setReplyTokenLimit(manager, 20)
        const list = chat.messageList
        const row = index => { list.positionViewAtIndex(index, ListView.Contain); return list.itemAtIndex(index) }
        for (let i = 0; i < 3; ++i)
            verify(!findChild(row(i), "regenerateButton").visible, "row " + i)
        const newest = row(3)
        const button = findChild(newest, "regenerateButton")
        verify(button.visible && button.enabled)
        const id = conversation.sortedMessages[3].id

        waitForRendering(list)
        mouseClick(button)
        verify(manager.isGenerating)
        compare(manager.streamingMessageID, id)
        verify(!button.enabled)
        tryVerify(() => !manager.isGenerating, 30000)
        let messages = chat.conversation.sortedMessages
        compare(messages.length, 4)
        compare([messages[0].text, messages[1].text, messages[2].text],
                ["First question", "First answer", "Second question"])
        compare(messages[3].id, id)
        verify(messages[3].text !== "Second answer")
        const first = messages[3].text
        compare(bubbleTexts(chat)[3], first === "" ? "No reply" : first)

        // From the bubble's menu, and with Ctrl+R: the same again.
        const older = row(1)
        mouseClick(findChild(older, "bubble"), 10, 10, Qt.RightButton)
        tryVerify(() => findChild(older, "copyMenuItem") && findChild(older, "copyMenuItem").visible)
        verify(!findChild(older, "regenerateMenuItem").visible)
        keyClick(Qt.Key_Escape)
        const again = row(3)
        mouseClick(findChild(again, "bubble"), 10, 10, Qt.RightButton)
        const item = findChild(again, "regenerateMenuItem")
        tryVerify(() => item.visible)
        mouseClick(item)
        tryVerify(() => !manager.isGenerating, 30000)
        // a menu still closing takes the keys
        tryVerify(() => !item.menu.visible)
        // the tiny model may end the reply before the key press returns: count its start and end
        const generating = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: 'isGeneratingChanged' }",
                                                    testCase)
        generating.target = manager
        keyClick(Qt.Key_R, Qt.ControlModifier)
        tryVerify(() => generating.count === 2 && !manager.isGenerating, 30000)
        messages = chat.conversation.sortedMessages
        compare(messages.length, 4)
        compare(messages[1].text, "First answer")
        const stored = fixture.reopen(context).conversations.conversationAt(0).sortedMessages
        compare(stored.length, 4)
        compare(stored[3].text, messages[3].text)
        compare(stored[1].text, "First answer")
    }

    // "Copy" in any bubble's menu puts the text as stored on the clipboard, Markdown markers and
    // line breaks included.
    function test_copy_gives_the_stored_text() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Copy", 10)
        const text = "**Bold** and `code`\nsecond line <b>as typed</b>"
        fixture.addMessage(conversation, "user", "A question")
        fixture.addMessage(conversation, "assistant", text)
        const chat = readyChat(context, conversation)
        for (const [index, expected] of [[1, text], [0, "A question"]]) {
            const bubble = chat.messageList.itemAtIndex(index)
            waitForRendering(bubble)
            mouseClick(findChild(bubble, "bubble"), 12, 12, Qt.RightButton)
            const item = findChild(bubble, "copyMenuItem")
            tryVerify(() => item.visible)
            mouseClick(item)
            compare(fixture.clipboardText(), expected)
        }
    }

    // The text of a bubble is selected with the mouse and copied with Ctrl+C, as shown.
    function test_bubble_text_is_selected_with_the_mouse_and_copied() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Select", 10)
        fixture.addMessage(conversation, "assistant", "Alpha **beta** gamma delta epsilon")
        const chat = readyChat(context, conversation)
        const body = chat.messageList.itemAtIndex(0).textItem
        waitForRendering(body)
        mouseDrag(body, 2, body.height / 2, body.width - 4, 0)
        compare(body.selectedText, "Alpha beta gamma delta epsilon")
        verify(body.activeFocus)
        keyClick(Qt.Key_C, Qt.ControlModifier)
        compare(fixture.clipboardText(), "Alpha beta gamma delta epsilon")
        compare(chat.conversation.sortedMessages[0].text, "Alpha **beta** gamma delta epsilon")
    }

    // The items under `item` whose objectName is `name`, in the order of the item tree.
    function itemsNamed(item, name) {
        let found = item.objectName === name ? [item] : []
        for (let i = 0; i < item.children.length; ++i)
            found = found.concat(itemsNamed(item.children[i], name))
        return found
    }
    function isMonospaced(font) {
        const metrics = Qt.createQmlObject("import QtQuick; FontMetrics {}", testCase)
        metrics.font = font
        const monospaced = metrics.advanceWidth("iiiiiiii") === metrics.advanceWidth("WWWWWWWW")
        metrics.destroy()
        return monospaced
    }

    // A fenced code block in a reply: monospaced, never wrapped (a line wider than the bubble
    // scrolls sideways inside its box), its language above it and not as a line of code, and its
    // copy button puts the code exactly as written on the clipboard.
    function test_code_block_is_monospaced_unwrapped_and_copied() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Code", 10)
        const code = "def greet(name):\n\tprint(f\"<b>{name}</b>\")  # " + "a long comment ".repeat(20)
            + "\n\n    return  None  "
        fixture.addMessage(conversation, "user", "Show me")
        fixture.addMessage(conversation, "assistant", "Here is *the* code:\n\n```python\n" + code + "\n```\n\nDone.")
        const chat = readyChat(context, conversation)
        const bubble = chat.messageList.itemAtIndex(1)
        waitForRendering(bubble)

        const codeText = findChild(bubble, "codeText")
        verify(codeText !== null)
        compare(codeText.text, code)
        compare(codeText.lineCount, 4)  // as written: no line is wrapped
        verify(isMonospaced(codeText.font))
        const prose = itemsNamed(bubble, "replyText")
        compare(prose.length, 2)
        verify(!isMonospaced(prose[0].font))
        compare(prose[0].getText(0, prose[0].length), "Here is the code:")
        compare(prose[1].getText(0, prose[1].length), "Done.")
        // The language is a caption, not a line of the code or of the text around it.
        compare(findChild(bubble, "codeLanguage").text, "python")
        verify(!codeText.text.includes("python"))

        // The long line runs past the bubble, which keeps its width; its box scrolls sideways.
        const box = findChild(bubble, "bubble")
        const scroller = findChild(bubble, "codeScroller")
        compare(box.width, 620)
        verify(scroller.width < box.width)
        verify(scroller.contentWidth > 2 * scroller.width, scroller.contentWidth + " in " + scroller.width)
        const bar = scroller.ScrollBar.horizontal
        verify(bar.visible && bar.height > 0)
        compare(scroller.contentX, 0)
        mouseWheel(codeText, 20, 5, 0, -120)  // up or down: the list's, not the code's
        compare(scroller.contentX, 0)
        mouseWheel(codeText, 20, 5, -120, 0)
        tryVerify(() => scroller.contentX > 0)
        mouseDrag(bar, 10, bar.height / 2, scroller.width, 0)
        tryVerify(() => Math.abs(scroller.contentX - (scroller.contentWidth - scroller.width)) < 1, 2000,
                  "contentX " + scroller.contentX)
        // the end of the long line has come into view
        const lineEnd = codeText.positionToRectangle(code.indexOf("\n", 20)).x - scroller.contentX
        verify(lineEnd > 0 && lineEnd <= scroller.width, lineEnd)

        // The copy button gives the code alone, tabs, spaces and tag-like text as written.
        const copyButton = findChild(bubble, "copyCodeButton")
        mouseClick(copyButton)
        compare(fixture.clipboardText(), code)
        compare(copyButton.text, "Copied")
    }

    // A reply growing token by token: the text selected in a block above the one that grows
    // stays selected, and a fence not yet closed already shows the code so far as code.
    function test_selection_stays_while_a_reply_grows() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Growing", 10)
        fixture.addMessage(conversation, "assistant", "First paragraph here.\n\n```\nx")
        const chat = readyChat(context, conversation)
        const bubble = chat.messageList.itemAtIndex(0)
        waitForRendering(bubble)
        const first = bubble.textItem
        mouseDrag(first, 2, first.height / 2, first.width - 4, 0)
        compare(first.selectedText, "First paragraph here.")
        const message = conversation.sortedMessages[0]
        for (const more of ["\ny = 1", "\n```", "\n\nAfter"]) {
            message.text += more
            waitForRendering(bubble)
            verify(bubble.textItem === first)
            compare(first.selectedText, "First paragraph here.")
        }
        compare(findChild(bubble, "codeText").text, "x\ny = 1")
        // The block that grows keeps its selection too.
        const last = itemsNamed(bubble, "replyText")[1]
        last.select(0, 5)
        for (const more of [" the", " code."]) {
            message.text += more
            waitForRendering(bubble)
            compare(last.selectedText, "After")
        }
        compare(last.getText(0, last.length), "After the code.")
    }
}
