import QtQuick
import QtTest
import Ondrel

// Reading the prompt while a message is typed, in the real window: keys typed into the message
// field and a pause read the conversation's prompt up to the typed text, and Return then reads
// only what differs.
TestCase {
    id: testCase
    name: "ReadAhead"
    when: windowShown
    visible: true
    width: 1000
    height: 700

    Component {
        id: contentComponent
        ContentView { anchors.fill: parent }
    }

    function readyChat(context, conversation) {
        const content = createTemporaryObject(contentComponent, testCase,
                                              { context: context, localModelDirectory: fixture.tinyModelDirectory })
        const state = () => content.controller.manager.loadState
        tryVerify(() => state().kind !== LoadState.Loading && state().kind !== LoadState.NotLoaded, 30000)
        compare(state().kind, LoadState.Ready, "the tiny model did not load: " + state().error)
        content.controller.selectConversation(conversation.id)
        tryVerify(() => findChild(content, "chatView") !== null)
        const chat = findChild(content, "chatView")
        waitForRendering(chat)
        return chat
    }

    function typeKeys(keys) {
        for (const key of keys)
            keyClick(key)
    }

    function test_a_pause_in_typing_reads_the_prompt_and_return_reads_only_the_rest() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Rivers", 10)
        fixture.addMessage(conversation, "user", "Tell me about the rivers of the north.")
        fixture.addMessage(conversation, "assistant", "They run cold and fast from the hills to the sea, "
                           + "fed by snow in spring and by rain in autumn.")
        fixture.addDocument(context, conversation, "rivers.pdf", 14)
        const chat = readyChat(context, conversation)
        const manager = chat.manager
        fixture.setReplyTokenLimit(manager, 10)
        compare(fixture.readAhead(manager).reads, 0)

        chat.inputField.forceActiveFocus()
        tryVerify(() => chat.inputField.activeFocus)
        // a few keys, then a pause: one read, of everything before the typed text
        typeKeys([Qt.Key_W, Qt.Key_H, Qt.Key_Y])
        tryVerify(() => fixture.readAhead(manager).reads === 1 && !fixture.readAhead(manager).reading, 10000)
        const first = fixture.readAhead(manager)
        verify(!first.stopped)
        verify(first.aheadTokens > 50, "read ahead: " + JSON.stringify(first))
        compare(first.keptTokens + first.readTokens, first.aheadTokens)

        // more keys, another pause; then Return
        typeKeys([Qt.Key_Space, Qt.Key_S, Qt.Key_O])
        tryVerify(() => fixture.readAhead(manager).reads === 2 && !fixture.readAhead(manager).reading, 10000)
        const last = fixture.readAhead(manager)
        verify(!last.stopped)
        keyClick(Qt.Key_Return)
        compare(chat.inputField.text, "")
        tryVerify(() => !manager.isGenerating && chat.conversation.messages.length === 4, 60000)
        compare(chat.conversation.sortedMessages[2].text, "why so")
        const reply = fixture.readAhead(manager)
        verify(reply.reusedTokens >= last.aheadTokens, "the reply read again what was read ahead: "
               + JSON.stringify(reply))
        verify(reply.promptTokens - reply.reusedTokens < 40, JSON.stringify(reply))
        // emptying the field after Return started no read
        wait(600)
        compare(fixture.readAhead(manager).reads, 2)
    }
}
