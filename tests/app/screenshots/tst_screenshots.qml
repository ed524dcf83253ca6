import QtQuick
import QtTest
import Ondrel

// Not a test: brings the real window content into each state worth showing and saves a PNG of
// it. Run by scripts/screenshots, which passes this folder as the test input and the output
// folder in ONDREL_SCREENSHOT_DIR.
TestCase {
    id: testCase
    name: "Screenshots"
    when: windowShown
    visible: true
    width: 960
    height: 680

    Component {
        id: contentComponent
        ContentView { anchors.fill: parent }
    }

    function save(item, name) {
        waitForRendering(item)
        wait(300) // let animations (scrolls, the spinner) settle
        const folder = fixture.environment("ONDREL_SCREENSHOT_DIR")
        verify(folder !== "", "ONDREL_SCREENSHOT_DIR is not set")
        grabImage(item).save(folder + "/" + name + ".png")
    }
    function content(properties) {
        return createTemporaryObject(contentComponent, testCase, properties)
    }
    function readyContent(context) {
        const view = content({ context: context, localModelDirectory: fixture.tinyModelDirectory })
        tryCompare(view.controller.manager.loadState, "kind", LoadState.Ready, 30000)
        return view
    }
    function sampleStore() {
        const context = fixture.newContext()
        fixture.addConversation(context, "Trip to Lisbon", 9 * 24 * 3600)
        fixture.addConversation(context, "Quarterly numbers", 26 * 3600)
        fixture.addConversation(context, "Sourdough starter", 3 * 3600)
        return context
    }

    function test_1_consent() {
        fixture.clearConsent()
        const view = content({ context: fixture.newContext() })
        tryCompare(view.controller.manager.loadState, "kind", LoadState.AwaitingConsent)
        save(view, "consent")
    }

    function test_2_loading() {
        fixture.useSilentHub()
        const view = content({ context: fixture.newContext() })
        mouseClick(findChild(view, "downloadButton"))
        tryCompare(view.controller.manager.loadState, "kind", LoadState.Loading)
        fixture.reportProgress(view.controller.manager, 500e6, 2000e6, 0.25)
        tryCompare(view.controller.manager.loadState, "progress", 0.25)
        save(view, "loading")
    }

    function test_3_download_error() {
        fixture.useClosedHub()
        const view = content({ context: fixture.newContext() })
        tryCompare(view.controller.manager.loadState, "kind", LoadState.Error, 30000)
        save(view, "download-error")
    }

    function test_4_empty_detail() {
        const view = readyContent(sampleStore())
        view.controller.clearSelection()
        tryVerify(() => findChild(view, "emptyDetailView").visible)
        save(view, "empty-detail")
    }

    function chatView() {
        const context = sampleStore()
        const conversation = fixture.addConversation(context, "Summarise the board report", 60)
        fixture.addMessage(conversation, "user", "What does the board report say about revenue?")
        fixture.addMessage(conversation, "assistant",
            "### Revenue\n\nRevenue grew **12%** year on year, driven by the *subscription* line. The report "
            + "flags two risks:\n\n1. Currency exposure in the `EUR` accounts.\n2. A slower second half.")
        fixture.addMessage(conversation, "user", "How can I check the growth figure from the appendix's table?")
        fixture.addMessage(conversation, "assistant",
            "Divide this year's revenue by last year's and subtract one:\n\n```python\n"
            + "revenue = {2025: 41.2, 2026: 46.1}  # million EUR, from the table \"Revenue by year\" in the appendix\n"
            + "growth = revenue[2026] / revenue[2025] - 1\nprint(f\"{growth:.0%}\")  # 12%\n```")
        fixture.addDocument(context, conversation, "Board-Report-2026-Final.pdf", 14)
        fixture.addDocument(context, conversation, "Appendix-Financial-Statements-and-Notes.pdf", 37)
        const view = readyContent(context)
        tryCompare(view.controller.selectedConversation, "title", "Summarise the board report")
        tryVerify(() => findChild(view, "chatView") !== null)
        const chat = findChild(view, "chatView")
        waitForRendering(chat)
        chat.messageList.positionViewAtEnd()
        return [view, chat]
    }

    function test_5_chat() {
        const [view, chat] = chatView()
        save(view, "chat")
    }

    function test_6_drop_highlight() {
        const [view, chat] = chatView()
        const pdf = fixture.fileUrl(fixture.testDataDirectory + "/pdfs/crazyones-pdfa.pdf")
        const centre = chat.mapToItem(null, chat.width / 2, chat.height / 2)
        fixture.dragEnter(chat.Window.window, centre, [pdf])
        tryVerify(() => chat.isDropTargeted)
        save(view, "drop-highlight")
        fixture.dragLeave(chat.Window.window)
    }

    function test_7_store_error() {
        const context = fixture.openStore(fixture.writeTextFile("not-a-store.sqlite", "x".repeat(4096)))
        const view = content({ context: context })
        tryCompare(findChild(view, "screenLoader").item, "objectName", "storeErrorView")
        save(view, "store-error")
    }

    function test_8_search() {
        const [view, chat] = chatView()
        const sidebar = findChild(view, "sidebarView")
        sidebar.searchField.text = "board rev"
        tryVerify(() => sidebar.search.isSearching && sidebar.list.count === 1)
        save(view, "search")
    }

    // A reply being produced: the stop button stands where the send button was. A long earlier
    // message keeps the model reading for a while, so the new reply's bubble still shows "…".
    function test_9_stop() {
        const context = sampleStore()
        const conversation = fixture.addConversation(context, "Notes from the offsite", 60)
        fixture.addMessage(conversation, "user", "Here are my notes: " + "notes ".repeat(6000))
        fixture.addMessage(conversation, "assistant", "Thanks, I have read your notes.")
        const view = readyContent(context)
        tryCompare(view.controller.selectedConversation, "title", "Notes from the offsite")
        tryVerify(() => findChild(view, "chatView") !== null)
        const chat = findChild(view, "chatView")
        waitForRendering(chat)
        chat.inputField.text = "Which decisions did we take, and who owns each one?"
        chat.sendInput()
        verify(chat.manager.isGenerating)
        wait(200)
        chat.messageList.positionViewAtEnd()
        save(view, "stop")
        chat.controller.stop()
        tryVerify(() => !chat.manager.isGenerating, 30000)
    }

    function test_10_sources() {
        const context = sampleStore()
        const conversation = fixture.addConversation(context, "Board report: risks", 60)
        const report = fixture.addDocument(context, conversation, "Board-Report-2026-Final.pdf", 0)
        const passages = [
            "Board Report 2026. Prepared for the annual meeting of shareholders in April.",
            "Summary of the year: revenue grew 12% on the subscription line, while hardware sales stayed flat.",
            "Risks: currency exposure in the EUR accounts, and a slower second half as two large contracts end.",
            "Outlook: the board expects growth of 8-10% and plans no new hires before the third quarter.",
        ]
        const chunks = passages.map(text => fixture.addChunk(context, report, text))
        fixture.addMessage(conversation, "user", "Which risks does the report name?")
        fixture.addReplyWithSources(conversation,
            "The report names two risks: **currency exposure** in the `EUR` accounts and a *slower second half*.",
            chunks)
        const view = readyContent(context)
        tryCompare(view.controller.selectedConversation, "title", "Board report: risks")
        tryVerify(() => findChild(view, "chatView") !== null)
        const chat = findChild(view, "chatView")
        waitForRendering(chat)
        const reply = chat.messageList.itemAtIndex(1)
        mouseClick(findChild(reply, "sourcesHeader"))
        tryVerify(() => findChild(reply, "sourceRow3") !== null)
        mouseClick(findChild(reply, "sourceRow2"))
        save(view, "sources")
    }

    // The server dialog, opened from the first launch screen, with an address and a model typed.
    function test_11_server() {
        fixture.clearConsent()
        fixture.clearServerSettings()
        const view = content({ context: fixture.newContext() })
        tryCompare(findChild(view, "screenLoader").item, "objectName", "firstLaunchView")
        mouseClick(findChild(view, "useServerButton"))
        const dialog = findChild(view, "serverDialog")
        tryVerify(() => dialog.opened)
        findChild(dialog, "serverAddressField").text = "http://192.168.1.20:8000"
        findChild(dialog, "serverModelBox").editText = "Qwen2.5-32B-Instruct"
        tryVerify(() => findChild(dialog, "encryptionNote").visible)
        save(view, "server")
        dialog.close()
    }
}
