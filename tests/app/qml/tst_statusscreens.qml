import QtQuick
import QtTest
import Ondrel

// The three status screens and the routing to them from the model's load state.
TestCase {
    id: testCase
    name: "StatusScreens"
    when: windowShown
    visible: true
    width: 900
    height: 700

    Component {
        id: contentComponent
        ContentView { anchors.fill: parent }
    }
    Component {
        id: loadingComponent
        LoadingView { anchors.fill: parent }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    function makeContent(properties) {
        return createTemporaryObject(contentComponent, testCase, properties)
    }
    function screen(content) {
        return findChild(content, "screenLoader").item
    }

    function test_without_consent_the_first_launch_screen_shows() {
        fixture.clearConsent()
        const content = makeContent({ context: fixture.newContext() })
        compare(content.controller.manager.loadState.kind, LoadState.AwaitingConsent)
        compare(screen(content).objectName, "firstLaunchView")
        compare(content.minimumSize, Qt.size(600, 480))
        tryVerify(() => findChild(content, "downloadButton").activeFocus)
    }

    // Every text shown in `item` and below it.
    function textsUnder(item) {
        let texts = item.text !== undefined && typeof item.text === "string" ? [item.text] : []
        for (let i = 0; i < item.children.length; ++i)
            texts = texts.concat(textsUnder(item.children[i]))
        return texts
    }

    function test_first_launch_screen_says_computer() {
        fixture.clearConsent()
        const content = makeContent({ context: fixture.newContext() })
        tryCompare(screen(content), "objectName", "firstLaunchView")
        const texts = textsUnder(screen(content))
        verify(texts.includes("To run AI privately on your computer, Ondrel needs to download an open-source "
                              + "language model the first time you launch."), texts.join("\n"))
        verify(!texts.some(text => text.includes("Mac")), texts.join("\n"))
    }

    function test_download_button_stores_consent_before_loading_starts() {
        fixture.clearConsent()
        fixture.useSilentHub()
        const content = makeContent({ context: fixture.newContext() })
        const manager = content.controller.manager
        let consentWhenLoading = undefined
        manager.loadStateChanged.connect(() => {
            if (manager.loadState.kind === LoadState.Loading && consentWhenLoading === undefined)
                consentWhenLoading = fixture.consentStored()
        })
        mouseClick(findChild(content, "downloadButton"))
        tryCompare(manager.loadState, "kind", LoadState.Loading)
        compare(consentWhenLoading, true)

        // The silent hub never answers: the determinate form with the manager's label stays.
        const loading = screen(content)
        compare(loading.objectName, "loadingView")
        verify(findChild(loading, "determinateProgress").visible)
        compare(findChild(loading, "progressLabel").text, manager.loadState.label)
        verify(findChild(loading, "oneTimeNote").visible)
        verify(!findChild(loading, "spinner").visible)
        compare(content.minimumSize, Qt.size(600, 480))
    }

    function test_try_again_loads_without_storing_consent() {
        fixture.clearConsent()
        const missing = fixture.testDataDirectory + "/no-such-model-folder"
        const content = makeContent({ context: fixture.newContext(), localModelDirectory: missing })
        const manager = content.controller.manager
        tryCompare(manager.loadState, "kind", LoadState.Error, 10000)
        const errorView = screen(content)
        compare(errorView.objectName, "downloadErrorView")
        verify(manager.loadState.error.length > 0)
        compare(findChild(errorView, "errorMessage").text, manager.loadState.error)
        compare(content.minimumSize, Qt.size(600, 480))

        let attempts = 0
        manager.loadStateChanged.connect(() => { if (manager.loadState.kind === LoadState.Loading) ++attempts })
        mouseClick(findChild(errorView, "tryAgainButton"))
        tryVerify(() => attempts === 1 && manager.loadState.kind === LoadState.Error, 10000)
        verify(!fixture.consentStored())
    }

    function test_a_store_that_cannot_be_opened_is_shown_in_the_window() {
        const path = fixture.writeTextFile("not-a-store.sqlite", "x".repeat(4096))
        const context = fixture.openStore(path)
        verify(!context.isOpen)
        const content = makeContent({ context: context, localModelDirectory: fixture.tinyModelDirectory })
        const view = screen(content)
        compare(view.objectName, "storeErrorView")
        verify(context.openError.length > 0)
        compare(findChild(view, "storeErrorMessage").text, context.openError)
        // Nothing starts behind it: the model stays unloaded.
        wait(200)
        compare(content.controller.manager.loadState.kind, LoadState.NotLoaded)
    }

    // A damaged store's screen says so and offers its two ways on; reading it shows the
    // conversations under a notice that nothing is saved, with the input row disabled.
    function test_a_damaged_store_can_be_read_or_set_aside_data() {
        return [ { tag: "read-only", button: "readOnlyButton" }, { tag: "set aside", button: "setAsideButton" } ]
    }
    function test_a_damaged_store_can_be_read_or_set_aside(data) {
        fixture.clearConsent()
        const path = fixture.writeDamagedStore("damaged-" + data.tag + ".sqlite", ["First", "Second"])
        const context = fixture.openStore(path)
        verify(!context.isOpen)
        verify(context.isDamaged)
        const content = makeContent({ context: context, localModelDirectory: fixture.tinyModelDirectory })
        const view = screen(content)
        compare(view.objectName, "storeErrorView")
        verify(context.openError.includes("damaged"), context.openError)
        verify(findChild(view, "readOnlyButton").visible)
        verify(findChild(view, "setAsideButton").visible)
        tryVerify(() => findChild(view, "readOnlyButton").activeFocus)

        mouseClick(findChild(view, data.button))
        tryCompare(content.controller.manager.loadState, "kind", LoadState.Ready, 30000)
        compare(screen(content).objectName, "conversationsView")
        const notice = findChild(content, "storeNotice")
        verify(notice.visible)
        compare(findChild(content, "storeNoticeText").text, content.controller.storeNotice)
        if (data.tag === "read-only") {
            verify(context.isReadOnly)
            compare(context.conversations.count, 2)
            tryVerify(() => findChild(content, "chatView") !== null)
            verify(!findChild(content, "inputField").enabled)
            verify(!findChild(content, "dismissStoreNotice").visible)
        } else {
            verify(!context.isReadOnly)
            verify(context.setAsidePath.length > 0)
            verify(content.controller.storeNotice.includes(context.setAsidePath))
            mouseClick(findChild(content, "dismissStoreNotice"))
            verify(!notice.visible)
        }
    }

    // Whatever the store's fault, its screen offers to quit and to open the folder holding the
    // file (so that it can be moved away); neither changes the file.
    function test_every_store_error_screen_can_quit_and_open_the_folder_data() {
        return [ { tag: "unreadable", damaged: false }, { tag: "damaged", damaged: true } ]
    }
    function test_every_store_error_screen_can_quit_and_open_the_folder(data) {
        const folder = fixture.makeFolder("store-folder-" + data.tag)
        const path = data.damaged ? fixture.writeDamagedStore("store-folder-" + data.tag + "/Ondrel.sqlite", ["One"])
                                  : fixture.writeTextFile("store-folder-" + data.tag + "/Ondrel.sqlite", "x".repeat(4096))
        const before = fixture.readTextFile(path)
        const context = fixture.openStore(path)
        verify(!context.isOpen)
        const content = makeContent({ context: context, localModelDirectory: fixture.tinyModelDirectory })
        const view = screen(content)
        compare(view.objectName, "storeErrorView")
        const quits = createTemporaryObject(spyComponent, testCase, { target: content, signalName: "quitRequested" })
        // Quitting changes nothing: it has the focus where reading the file is not offered.
        if (!data.damaged)
            tryVerify(() => findChild(view, "storeErrorQuitButton").activeFocus)

        const opened = fixture.openedUrls().length
        const openFolder = findChild(view, "openStoreFolderButton")
        verify(openFolder.visible && openFolder.enabled)
        mouseClick(openFolder)
        compare(fixture.openedUrls().slice(opened), [fixture.fileUrl(folder).toString()])

        const quit = findChild(view, "storeErrorQuitButton")
        verify(quit.visible)
        mouseClick(quit)
        compare(quits.count, 1)
        compare(fixture.readTextFile(path), before)
        compare(screen(content).objectName, "storeErrorView")
    }

    // The consent screen can be declined: "Quit" asks the window to quit, and nothing is stored
    // or fetched.
    function test_the_first_launch_screen_can_be_declined() {
        fixture.clearConsent()
        fixture.useSilentHub()
        const content = makeContent({ context: fixture.newContext() })
        tryCompare(screen(content), "objectName", "firstLaunchView")
        const quits = createTemporaryObject(spyComponent, testCase, { target: content, signalName: "quitRequested" })
        const quit = findChild(screen(content), "firstLaunchQuitButton")
        verify(quit.visible)
        mouseClick(quit)
        compare(quits.count, 1)
        verify(!fixture.consentStored())
        compare(content.controller.manager.loadState.kind, LoadState.AwaitingConsent)
    }

    // Files handed to the window (its command line, or a later start) before the model is ready
    // wait for it, then are attached to a new conversation, which is selected.
    function test_files_given_before_the_model_is_ready_are_attached_once_it_is() {
        const context = fixture.newContext()
        const old = fixture.addConversation(context, "Older", 60)
        fixture.addMessage(old, "user", "hello")
        const pdf = fixture.writePdf("given.pdf", 2, 40)
        const content = makeContent({ context: context, localModelDirectory: fixture.tinyModelDirectory })
        verify(content.controller.manager.loadState.kind !== LoadState.Ready)
        content.controller.openFiles([fixture.fileUrl(pdf), "https://example.com/not-local.pdf"])
        tryCompare(content.controller.manager.loadState, "kind", LoadState.Ready, 30000)
        const chosen = content.controller.selectedConversation
        verify(chosen !== null)
        verify(chosen !== old)
        tryCompare(chosen.documents, "length", 1, 20000)
        compare(chosen.documents[0].fileName, "given.pdf")
        compare(old.documents.length, 0)
    }

    function test_ready_model_shows_the_conversations() {
        const context = fixture.newContext()
        const content = makeContent({ context: context, localModelDirectory: fixture.tinyModelDirectory })
        tryCompare(content.controller.manager.loadState, "kind", LoadState.Ready, 30000)
        compare(screen(content).objectName, "conversationsView")
        compare(content.minimumSize, Qt.size(640, 480))
    }

    Component {
        id: sizedContentComponent
        ContentView {}
    }
    // At its smallest size, each screen shows its controls whole and inside the window.
    function test_every_screen_works_in_a_small_window_data() {
        return [
            { tag: "first launch", screen: "firstLaunchView", controls: ["downloadButton", "firstLaunchQuitButton"] },
            { tag: "download error", screen: "downloadErrorView", model: "/no-such-model-folder",
              controls: ["tryAgainButton", "errorMessage"] },
            { tag: "conversations", screen: "conversationsView", model: "tiny",
              controls: ["sidebarNewChatButton", "searchField", "attachButton", "inputField", "sendButton"] },
        ]
    }
    function test_every_screen_works_in_a_small_window(data) {
        fixture.clearConsent()
        const model = data.model === "tiny" ? fixture.tinyModelDirectory
                                            : data.model ? fixture.testDataDirectory + data.model : ""
        const content = createTemporaryObject(sizedContentComponent, testCase,
                                              { context: fixture.newContext(), localModelDirectory: model,
                                                width: 600, height: 480 })
        tryVerify(() => screen(content).objectName === data.screen, 30000, screen(content).objectName + " " + content.controller.manager.loadState.kind + " " + content.localModelDirectory)
        verify(content.minimumSize.width <= 640 && content.minimumSize.height <= 480, content.minimumSize)
        content.width = content.minimumSize.width
        waitForRendering(content)
        for (const name of data.controls) {
            const control = findChild(content, name)
            verify(control && control.visible, name)
            const box = control.mapToItem(content, 0, 0, control.width, control.height)
            verify(box.x >= 0 && box.y >= 0 && box.x + box.width <= content.width && box.y + box.height <= content.height
                   && box.width > 0 && box.height > 0, name + " at " + box)
        }
    }

    function test_loading_view_forms_data() {
        return [
            { tag: "determinate", determinate: true, progress: 0.25, label: "Downloading: 500 / 2000 MB" },
            { tag: "indeterminate", determinate: false, progress: 0, label: "" },
        ]
    }
    function test_loading_view_forms(data) {
        const view = createTemporaryObject(loadingComponent, testCase,
                                           { determinate: data.determinate, progress: data.progress, label: data.label })
        const bar = findChild(view, "determinateProgress")
        compare(bar.visible, data.determinate)
        compare(findChild(view, "progressLabel").visible, data.determinate)
        compare(findChild(view, "oneTimeNote").visible, data.determinate)
        compare(findChild(view, "spinner").visible, !data.determinate)
        compare(findChild(view, "preparingLabel").visible, !data.determinate)
        if (data.determinate) {
            compare(bar.position, 0.25)
            compare(findChild(view, "progressLabel").text, data.label)
        }
    }
}
