// What the window tests of the chat pane share. Imported by a TestCase with the id testCase, a
// Component contentComponent making the root view, and a property content.

// A ready window showing `conversation` (or a new chat) in its pane; testCase.content is its root.
function readyChat(context, conversation) {
    const content = testCase.createTemporaryObject(contentComponent, testCase,
                                                   { context: context, localModelDirectory: fixture.tinyModelDirectory })
    testCase.content = content
    const state = () => content.controller.manager.loadState
    testCase.tryVerify(() => state().kind !== LoadState.Loading && state().kind !== LoadState.NotLoaded, 30000)
    testCase.compare(state().kind, LoadState.Ready, "the tiny model did not load: " + state().error)
    if (conversation)
        content.controller.selectConversation(conversation.id)
    testCase.tryVerify(() => testCase.findChild(content, "chatView") !== null)
    const chat = testCase.findChild(content, "chatView")
    testCase.waitForRendering(chat)
    return chat
}

// The texts of the pane's bubbles, each brought into view to be made.
function bubbleTexts(chat) {
    const list = chat.messageList
    let texts = []
    for (let row = 0; row < list.count; ++row) {
        list.positionViewAtIndex(row, 0)
        texts.push(list.itemAtIndex(row).text)
    }
    return texts
}
