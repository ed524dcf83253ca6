import QtQuick
import QtTest
import Ondrel

// A server the user runs in place of the local model, in the real window: chosen on the first
// launch screen, what is sent to it said once before anything is, its host shown where the
// model's name is, replies streamed from it; chosen again by a later window; and back to the
// local model. The server is ondrel's own over the tiny model, on loopback.
TestCase {
    id: testCase
    name: "Server"
    when: windowShown
    visible: true
    width: 900
    height: 700

    Component {
        id: contentComponent
        ContentView { anchors.fill: parent }
    }

    function screen(content) {
        return findChild(content, "screenLoader").item
    }
    function portOf(url) {
        return url.split(":")[2].split("/")[0]
    }
    // Fills the dialog's form and asks for the server's models.
    function fillForm(dialog, url, key) {
        findChild(dialog, "serverAddressField").text = url
        findChild(dialog, "serverKeyField").text = key
        mouseClick(findChild(dialog, "fetchModelsButton"))
        tryVerify(() => !findChild(dialog, "fetchModelsButton").text.startsWith("Asking"), 10000)
    }
    // Sends `text` in the selected conversation and returns the texts its reply bubble showed.
    function sendAndWatch(content, text) {
        const chat = findChild(content, "chatView")
        const manager = content.controller.manager
        let seen = []
        const record = () => {
            const item = chat.messageList.count > 1 ? chat.messageList.itemAtIndex(chat.messageList.count - 1) : null
            if (item && seen[seen.length - 1] !== item.text)
                seen.push(item.text)
        }
        manager.streamingTextChanged.connect(() => Qt.callLater(record))
        chat.inputField.forceActiveFocus()
        chat.inputField.text = text
        keyClick(Qt.Key_Return)
        tryVerify(() => !manager.isGenerating && chat.conversation.messages.length >= 2, 60000)
        record()
        return seen
    }

    function test_a_server_chosen_on_the_first_launch_screen_streams_the_replies() {
        fixture.clearConsent()
        fixture.clearServerSettings()
        const key = "window-key-31415"
        const url = fixture.startChatServer(key)
        const host = "127.0.0.1:" + portOf(url)
        const context = fixture.newContext()
        const content = createTemporaryObject(contentComponent, testCase, { context: context })
        const manager = content.controller.manager
        tryCompare(screen(content), "objectName", "firstLaunchView")

        mouseClick(findChild(screen(content), "useServerButton"))
        const dialog = findChild(content, "serverDialog")
        tryVerify(() => dialog.opened)
        // no keyring in this test: the key is for the session only, and the dialog says so
        compare(findChild(dialog, "keyNote").text,
                "No keyring is available: the key is used until Ondrel quits and is not saved.")

        fillForm(dialog, url, "not-the-key")
        verify(findChild(dialog, "serverError").text.includes("The server at " + host
                                                              + " refused the API key (HTTP 401)"),
               findChild(dialog, "serverError").text)
        verify(!findChild(dialog, "useServerConfirm").enabled)

        fillForm(dialog, url, key)
        compare(findChild(dialog, "serverError").visible, false)
        const models = findChild(dialog, "serverModelBox")
        compare(models.count, 1)
        compare(models.editText, "tiny")
        // plain http on loopback: accepted, and shown as not encrypted
        verify(findChild(dialog, "encryptionNote").visible)

        // The first use says what is sent, before anything is used or sent.
        mouseClick(findChild(dialog, "useServerConfirm"))
        tryCompare(dialog, "page", "notice")
        const notice = findChild(dialog, "privacyNotice")
        verify(notice.visible)
        verify(notice.text.includes("sent to " + host), notice.text)
        verify(notice.text.includes("passages of its attached documents"), notice.text)
        verify(!manager.usingServer)
        compare(screen(content).objectName, "firstLaunchView")

        mouseClick(findChild(dialog, "useServerConfirm"))
        tryVerify(() => !dialog.visible)
        verify(manager.usingServer)
        verify(!fixture.consentStored())
        tryCompare(screen(content), "objectName", "conversationsView")
        compare(findChild(content, "modelSource").text, "Server " + host + " (tiny), not encrypted")

        content.controller.newConversation()
        tryVerify(() => findChild(content, "chatView") !== null)
        const seen = sendAndWatch(content, "Hello server")
        const stored = findChild(content, "chatView").conversation.sortedMessages
        compare(stored[0].text, "Hello server")
        verify(!stored[1].text.startsWith("Error"), stored[1].text)
        verify(seen.length >= 3, "expected the placeholder, some streamed text and the final text: " + seen)

        // the key is in no file: not the settings (which keep the address), not the store
        const settings = fixture.readTextFile(fixture.settingsPath())
        verify(settings.includes(portOf(url)), settings)
        verify(!settings.includes(key), settings)
        const files = fixture.storeFiles(context)
        verify(fixture.fileContains(files[0], "Hello server") || fixture.fileContains(files[1], "Hello server"))
        for (const file of files)
            verify(!fixture.fileContains(file, key), file)
    }

    function test_the_notice_shows_once_a_later_window_uses_the_server_and_the_local_model_comes_back() {
        fixture.clearConsent()
        fixture.clearServerSettings()
        const url = fixture.startChatServer("")
        const host = "127.0.0.1:" + portOf(url)
        const context = fixture.newContext()
        const first = createTemporaryObject(contentComponent, testCase, { context: context })
        tryCompare(screen(first), "objectName", "firstLaunchView")
        mouseClick(findChild(screen(first), "useServerButton"))
        const dialog = findChild(first, "serverDialog")
        tryVerify(() => dialog.opened)
        fillForm(dialog, url, "")
        mouseClick(findChild(dialog, "useServerConfirm"))
        tryCompare(dialog, "page", "notice")
        mouseClick(findChild(dialog, "useServerConfirm"))
        tryVerify(() => !dialog.visible)
        first.controller.newConversation()
        tryVerify(() => findChild(first, "chatView") !== null)
        sendAndWatch(first, "Remember this")
        const before = findChild(first, "chatView").conversation.sortedMessages.map(m => m.text)
        first.destroy()

        // A later launch: straight to the conversations, from the same server.
        const later = createTemporaryObject(contentComponent, testCase, { context: fixture.reopen(context) })
        tryCompare(screen(later), "objectName", "conversationsView")
        verify(later.controller.manager.usingServer)
        compare(findChild(later, "modelSource").text, "Server " + host + " (tiny), not encrypted")

        // Chosen again from the window: the notice is not shown a second time.
        mouseClick(findChild(later, "chooseSourceButton"))
        const again = findChild(later, "serverDialog")
        tryVerify(() => again.opened)
        compare(findChild(again, "serverAddressField").text, url)
        compare(findChild(again, "serverModelBox").editText, "tiny")
        fillForm(again, url, "")
        mouseClick(findChild(again, "useServerConfirm"))
        tryVerify(() => !again.visible)
        compare(again.page, "server")

        // Back to the model on this computer: never downloaded, so its consent is asked, and
        // the conversation is as it was.
        mouseClick(findChild(later, "chooseSourceButton"))
        tryVerify(() => again.opened)
        mouseClick(findChild(again, "useLocalModelButton"))
        tryVerify(() => !again.visible)
        verify(!later.controller.manager.usingServer)
        tryCompare(screen(later), "objectName", "firstLaunchView")
        const reread = fixture.reopen(context)
        compare(reread.conversations.count, 1)
        compare(reread.conversations.conversationAt(0).sortedMessages.map(m => m.text), before)
    }
}
