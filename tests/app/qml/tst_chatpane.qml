import QtQuick
import QtTest
import Ondrel
import "ChatPane.js" as ChatPane

// The chat pane around its messages: the hint of an empty chat, the chips and their strip, a PDF
// attached twice, the drop highlight, emoji in bubbles, and the sources under a reply.
TestCase {
    id: testCase
    name: "ChatPane"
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

    function readyChat(context, conversation) { return ChatPane.readyChat(context, conversation) }

    // A passage is named by the page of its PDF it starts on; one stored before pages were kept,
    // by its number.
    function test_source_rows_name_the_page_of_their_passage_data() {
        return [
            { tag: "on a page", page: 4, shown: "report.pdf, page 4: Figures of the year." },
            { tag: "page not known", page: 0, shown: "report.pdf, passage 1: Figures of the year." },
        ]
    }
    function test_source_rows_name_the_page_of_their_passage(data) {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Pages", 10)
        const report = fixture.addDocument(context, conversation, "report.pdf", 0)
        const chunk = fixture.addChunk(context, report, "Figures of the year.", data.page)
        fixture.addReplyWithSources(conversation, "See the figures.", [chunk])
        const chat = readyChat(context, conversation)
        const item = chat.messageList.itemAtIndex(0)
        waitForRendering(item)
        mouseClick(findChild(item, "sourcesHeader"))
        tryVerify(() => findChild(item, "sourceRow0") !== null)
        compare(findChild(findChild(item, "sourceRow0"), "sourceText").text, data.shown)
    }

    // Expanding the sources of the newest reply at the bottom of a long conversation scrolls the
    // list so that its passages are in view.
    function test_expanded_sources_are_scrolled_into_view() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Long with sources", 10)
        const report = fixture.addDocument(context, conversation, "report.pdf", 0)
        let chunks = []
        for (let i = 0; i < 8; ++i)
            chunks.push(fixture.addChunk(context, report, "Passage " + i + " of the annual report, with its words."))
        for (let i = 0; i < 30; ++i)
            fixture.addMessage(conversation, i % 2 ? "assistant" : "user", "Message " + i)
        fixture.addMessage(conversation, "user", "And the report?")
        fixture.addReplyWithSources(conversation, "It says so.", chunks)
        const chat = readyChat(context, conversation)
        const list = chat.messageList
        const last = list.count - 1
        chat.scrollToBottom()
        tryVerify(() => list.itemAtIndex(last) !== null
                  && list.itemAtIndex(last).y + list.itemAtIndex(last).height <= list.contentY + list.height + 1)
        wait(400)
        const item = list.itemAtIndex(last)
        const header = findChild(item, "sourcesHeader")
        const before = list.contentY
        const collapsedHeight = item.height
        mouseClick(header)
        tryVerify(() => findChild(item, "sourceRow7") !== null && item.height > collapsedHeight + 100)
        const lastRow = findChild(item, "sourceRow7")
        tryVerify(() => {
            const bottom = lastRow.mapToItem(list, 0, lastRow.height).y
            return bottom <= list.height + 1 && bottom > list.height / 2
        }, 2000, "the last passage is in view")
        verify(list.contentY > before)
        // The bubble's top stays in view too.
        verify(findChild(item, "bubble").mapToItem(list, 0, 0).y >= 0)
    }

    // The highlight's message stands on an opaque backing of its own over the messages, and says
    // when none of the dragged files can be attached.
    function test_drop_highlight_message_is_legible_and_refuses_files_that_are_not_pdfs_data() {
        return [
            { tag: "a PDF", files: ["report.pdf"], refused: false, text: "Drop PDF to attach" },
            { tag: "a text file", files: ["notes.txt"], refused: true, text: "Only PDF files can be attached" },
            { tag: "a text file and a PDF", files: ["notes.txt", "Scan.PDF"], refused: false, text: "Drop PDF to attach" },
            { tag: "no suffix", files: ["README"], refused: true, text: "Only PDF files can be attached" },
        ]
    }
    function test_drop_highlight_message_is_legible_and_refuses_files_that_are_not_pdfs(data) {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Behind the highlight", 10)
        for (let i = 0; i < 12; ++i)
            fixture.addMessage(conversation, i % 2 ? "assistant" : "user", ("Words under the highlight " + i + ". ").repeat(12))
        const chat = readyChat(context, conversation)
        const window = chat.Window.window
        const highlight = findChild(chat, "dropHighlight")
        const backing = findChild(highlight, "dropMessageBacking")
        const centre = chat.mapToItem(null, chat.width / 2, chat.height / 2)
        fixture.dragEnter(window, centre, data.files.map(name => fixture.fileUrl(fixture.makeFolder("drag") + "/" + name)))
        verify(highlight.visible)
        compare(highlight.refused, data.refused)
        compare(highlight.message.text, data.text)
        compare(highlight.tone, data.refused ? Theme.destructive : Theme.accent)
        verify(backing.visible)
        compare(backing.color.a, 1)
        compare(backing.color, Theme.windowBackground)
        const message = highlight.message.mapToItem(backing, 0, 0)
        verify(message.x >= 0 && message.y >= 0 && message.x + highlight.message.width <= backing.width
               && message.y + highlight.message.height <= backing.height, "the message lies on its backing")
        // Drawn: inside the backing, beside the message, only the backing shows (a bubble lies beneath).
        waitForRendering(chat)
        const image = grabImage(testCase.content)
        const inside = backing.mapToItem(testCase.content, 14, backing.height / 2)
        verify(Qt.colorEqual(image.pixel(inside.x, inside.y), Theme.windowBackground),
               "pixel " + image.pixel(inside.x, inside.y) + " on the backing")
        fixture.dragLeave(window)
        verify(!highlight.visible)
    }

    // An empty conversation shows a short hint where the messages go, and no scroll bar; the bar
    // comes once the messages are taller than the list.
    function test_empty_chat_shows_a_hint_and_no_scroll_bar() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        const hint = findChild(chat, "emptyChatHint")
        const bar = findChild(chat, "messageScrollBar")
        verify(hint.visible)
        compare(hint.text, "Send a message to start, or attach a PDF to ask about it.")
        const list = chat.messageList
        const centre = hint.mapToItem(list, hint.width / 2, hint.height / 2)
        verify(Math.abs(centre.x - list.width / 2) < 2 && Math.abs(centre.y - list.height / 2) < 2,
               "the hint is in the middle of the list: " + centre)
        verify(!bar.visible)

        fixture.addMessage(chat.conversation, "user", "A first question")
        tryVerify(() => !hint.visible)
        verify(!bar.visible, "one message has nothing to scroll")
        for (let i = 0; i < 40; ++i)
            fixture.addMessage(chat.conversation, i % 2 ? "user" : "assistant", "Message " + i)
        tryVerify(() => bar.visible)
    }

    // A chip added while the strip is full is scrolled into view.
    function test_a_chip_added_to_a_full_strip_is_scrolled_into_view() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Many documents", 10)
        for (let i = 0; i < 8; ++i)
            fixture.addDocument(context, conversation, "minutes-of-the-board-meeting-" + i + ".pdf", 1)
        const chat = readyChat(context, conversation)
        const strip = findChild(chat, "chipStrip")
        tryVerify(() => strip.contentWidth > strip.width + 400)
        compare(strip.contentX, 0)
        const inView = name => {
            const chip = findChild(strip, "chip:" + name)
            if (!chip)
                return false
            // (a chip not laid out yet sits at the start of the row)
            const x = chip.mapToItem(strip, 0, 0).x
            return chip.x > 0 && x >= 0 && x + chip.width <= strip.width
        }
        verify(inView("minutes-of-the-board-meeting-0.pdf"))
        verify(!inView("minutes-of-the-board-meeting-7.pdf"))

        fixture.addDocument(context, conversation, "the-newest-attachment.pdf", 1)
        tryVerify(() => inView("the-newest-attachment.pdf"))
        // It stays there once the strip is drawn.
        waitForRendering(strip)
        verify(inView("the-newest-attachment.pdf"))
    }

    // Emoji in a bubble are drawn in colour from the colour emoji font the package recommends,
    // not as empty boxes: the text font has none of these, and fontconfig's fallback finds them.
    function test_bubbles_draw_emoji_in_colour() {
        verify(fixture.hasFontFamily("Noto Color Emoji"),
               "the colour emoji font is not installed (scripts/install-deps installs fonts-noto-color-emoji)")
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Emoji", 10)
        fixture.addMessage(conversation, "assistant", "Well done \u{1F389}\u{1F600}\u{1F44D}")
        fixture.addMessage(conversation, "user", "Thanks \u{1F642}")
        const chat = readyChat(context, conversation)
        for (const row of [0, 1]) {
            const body = chat.messageList.itemAtIndex(row).textItem
            waitForRendering(body)
            const image = grabImage(testCase.content)
            const at = body.mapToItem(testCase.content, 0, 0)
            // Pixels far from grey: the emoji's colours (the text is black, its antialiased edges
            // tinted at most half as far, the boxes grey).
            let coloured = 0
            for (let y = Math.ceil(at.y); y < at.y + body.height; ++y)
                for (let x = Math.ceil(at.x); x < at.x + body.width; ++x) {
                    const c = Qt.color(image.pixel(x, y))
                    if (Math.max(c.r, c.g, c.b) - Math.min(c.r, c.g, c.b) > 0.7)
                        ++coloured
                }
            verify(coloured >= 20, "row " + row + ": " + coloured + " coloured pixels")
        }
    }

    // The same PDF dropped again, and dropped twice at once, gives one chip and says it is
    // already attached.
    function test_a_pdf_attached_twice_says_it_is_already_attached() {
        const context = fixture.newContext()
        const chat = readyChat(context)
        const area = findChild(chat, "attachmentsArea")
        const pdf = fixture.fileUrl(fixture.testDataDirectory + "/pdfs/crazyones-pdfa.pdf")
        const centre = chat.mapToItem(null, chat.width / 2, chat.height / 2)
        const importer = chat.controller.importer
        verify(fixture.drop(chat.Window.window, centre, [pdf]))
        tryVerify(() => !importer.isImporting && chat.conversation.documents.length === 1, 30000)
        verify(fixture.drop(chat.Window.window, centre, [pdf, pdf]))
        tryVerify(() => !importer.isImporting && importer.failures.length === 2, 30000)
        compare(chat.conversation.documents.length, 1)
        for (const row of [0, 1])
            compare(findChild(findChild(area, "importFailure" + row), "importError").text,
                    "crazyones-pdfa.pdf: This PDF is already attached.")
        compare(fixture.reopen(context).conversations.conversationAt(0).documents.length, 1)
    }
}
