import QtQuick
import QtTest
import Ondrel

// The conversation interface: selection when the model becomes ready, new and deleted
// conversations, the sidebar and the empty detail.
TestCase {
    id: testCase
    name: "Conversations"
    when: windowShown
    visible: true
    width: 1000
    height: 700

    Component {
        id: contentComponent
        ContentView { anchors.fill: parent }
    }

    function readyContent(context) {
        const content = createTemporaryObject(contentComponent, testCase,
                                              { context: context, localModelDirectory: fixture.tinyModelDirectory })
        tryCompare(content.controller.manager.loadState, "kind", LoadState.Ready, 30000)
        return content
    }
    function titles(context) {
        const list = context.conversations
        let result = []
        for (let row = 0; row < list.count; ++row)
            result.push(list.conversationAt(row).title)
        return result
    }

    function test_first_ready_with_an_empty_store_makes_a_saved_new_chat() {
        const context = fixture.newContext()
        const content = readyContent(context)
        compare(titles(context), ["New Chat"])
        compare(content.controller.selectedConversation, context.conversations.conversationAt(0))
        compare(titles(fixture.reopen(context)), ["New Chat"])
        const chat = findChild(content, "chatView")
        verify(chat)
        compare(chat.title, "New Chat")
        compare(content.title, "New Chat \u2014 Ondrel")
    }

    function test_ready_selects_the_most_recently_updated() {
        const context = fixture.newContext()
        fixture.addConversation(context, "A", 300)
        const b = fixture.addConversation(context, "B", 10)
        fixture.addConversation(context, "C", 1000)
        const content = readyContent(context)
        compare(content.controller.selectedConversation, b)
        compare(content.controller.selectedRow, 0)
        compare(titles(context), ["B", "A", "C"])
    }

    function test_delete_data() {
        return [
            { tag: "selected middle row selects the newest other", select: "B", remove: "B", expect: "A", left: ["A", "C"] },
            { tag: "selected newest row selects the next", select: "A", remove: "A", expect: "B", left: ["B", "C"] },
            { tag: "unselected row leaves the selection", select: "C", remove: "B", expect: "C", left: ["A", "C"] },
        ]
    }
    function test_delete(data) {
        const context = fixture.newContext()
        const byTitle = {
            C: fixture.addConversation(context, "C", 300),
            B: fixture.addConversation(context, "B", 200),
            A: fixture.addConversation(context, "A", 100),
        }
        const content = readyContent(context)
        const controller = content.controller
        controller.selectConversation(byTitle[data.select].id)
        controller.deleteConversation(byTitle[data.remove])
        compare(controller.selectedConversation.title, data.expect)
        compare(titles(context), data.left)
        compare(titles(fixture.reopen(context)), data.left)
    }

    function test_deleting_the_only_selected_conversation_leaves_a_new_chat_selected() {
        const context = fixture.newContext()
        const only = fixture.addConversation(context, "Only", 10)
        const content = readyContent(context)
        compare(content.controller.selectedConversation, only)
        content.controller.deleteConversation(only)
        compare(titles(context), ["New Chat"])
        compare(content.controller.selectedConversation.title, "New Chat")
        verify(content.controller.selectedConversation !== only)
        compare(titles(fixture.reopen(context)), ["New Chat"])
    }

    function test_delete_from_the_row_menu_passes_that_row() {
        const context = fixture.newContext()
        fixture.addConversation(context, "Older", 100)
        fixture.addConversation(context, "Newest", 10)
        const content = readyContent(context)
        const list = findChild(content, "conversationList")
        tryVerify(() => list.itemAtIndex(1) !== null)
        const olderRow = list.itemAtIndex(1)
        mouseClick(olderRow, 20, olderRow.height / 2, Qt.RightButton)
        const item = findChild(olderRow, "deleteMenuItem")
        tryVerify(() => item.visible)
        mouseClick(item)
        tryCompare(context.conversations, "count", 1)
        compare(titles(context), ["Newest"])
        compare(content.controller.selectedConversation.title, "Newest")
    }

    // "Delete" on a conversation with messages asks first: Cancel and Escape keep it, in the
    // window and in the store; "Delete" in the question deletes it.
    function test_deleting_a_conversation_with_messages_asks_first() {
        const context = fixture.newContext()
        const kept = fixture.addConversation(context, "Trip plans", 100)
        fixture.addMessage(kept, "user", "Where to go?")
        fixture.addMessage(kept, "assistant", "Lisbon.")
        fixture.addConversation(context, "Newest", 10)
        const content = readyContent(context)
        const list = findChild(content, "conversationList")
        const dialog = findChild(content, "deleteConversationDialog")
        const askToDelete = () => {
            tryVerify(() => list.itemAtIndex(1) !== null)
            const row = list.itemAtIndex(1)
            mouseClick(row, 20, row.height / 2, Qt.RightButton)
            const item = findChild(row, "deleteMenuItem")
            tryVerify(() => item.visible)
            mouseClick(item)
            tryVerify(() => dialog.opened)
            compare(dialog.title, "Delete \u201cTrip plans\u201d?")
            compare(titles(context), ["Newest", "Trip plans"])
        }

        askToDelete()
        const cancel = findChild(dialog.footer, "cancelDeleteButton")
        verify(cancel.activeFocus)
        mouseClick(cancel)
        tryVerify(() => !dialog.visible)
        askToDelete()
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        compare(titles(context), ["Newest", "Trip plans"])
        compare(titles(fixture.reopen(context)), ["Newest", "Trip plans"])
        compare(fixture.reopen(context).conversations.conversationAt(1).messages.length, 2)

        askToDelete()
        mouseClick(findChild(dialog.footer, "confirmDeleteButton"))
        tryVerify(() => !dialog.visible)
        compare(titles(context), ["Newest"])
        compare(titles(fixture.reopen(context)), ["Newest"])
    }

    // The name of the control that has the keyboard focus (or of its nearest named parent).
    function focusedName(content) {
        for (let item = content.Window.window.activeFocusItem; item; item = item.parent)
            if (item.objectName !== "")
                return item.objectName
        return ""
    }
    // A conversation with a message from each side and one attached document, open in its pane,
    // its message typed.
    function keyboardChat() {
        const context = fixture.newContext()
        const trip = fixture.addConversation(context, "Trip", 60)
        fixture.addMessage(trip, "user", "Where to go?")
        fixture.addMessage(trip, "assistant", "Lisbon, **surely**.")
        fixture.addDocument(context, trip, "report.pdf", 2)
        const content = readyContent(context)
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation === trip)
        const chat = findChild(content, "chatView")
        waitForRendering(chat)
        tryVerify(() => chat.inputField.activeFocus)
        keyClick(Qt.Key_H)
        keyClick(Qt.Key_I)
        return [content, chat]
    }

    // Tab and Shift+Tab go round the window's controls in reading order, from the message field
    // too, and each shows that it has the focus; Ctrl+Tab types a tab.
    function test_tab_moves_through_the_controls_in_reading_order() {
        const [content, chat] = keyboardChat()
        const order = ["sendButton", "sidebarNewChatButton", "searchField", "conversationList", "chooseSourceButton",
                       "regenerateButton", "removeButton", "attachButton", "inputField"]
        const shown = name => {
            const item = content.Window.window.activeFocusItem
            if (name === "conversationList")
                return findChild(content, "conversationList").itemAtIndex(0).focusShown
            return item.visualFocus !== undefined ? item.visualFocus : item.activeFocus
        }
        let forward = []
        for (let i = 0; i < order.length; ++i) {
            keyClick(Qt.Key_Tab)
            forward.push(focusedName(content))
            verify(shown(forward[i]), forward[i] + " does not show its focus")
        }
        compare(forward, order)
        let backward = []
        for (let i = 0; i < order.length; ++i) {
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            backward.push(focusedName(content))
        }
        compare(backward, order.slice(0, -1).reverse().concat(["inputField"]))
        keyClick(Qt.Key_Tab, Qt.ControlModifier)
        compare(chat.inputText(), "hi\t")
        compare(focusedName(content), "inputField")
    }

    // The Menu key and Shift+F10 open the selected row's menu and a focused bubble's; Delete on the
    // list asks to delete the selected conversation.
    function test_menus_and_delete_from_the_keyboard() {
        const [content, chat] = keyboardChat()
        const list = findChild(content, "conversationList")
        const row = list.itemAtIndex(0)
        for (const [key, modifiers] of [[Qt.Key_Menu, Qt.NoModifier], [Qt.Key_F10, Qt.ShiftModifier]]) {
            list.forceActiveFocus()
            keyClick(key, modifiers)
            const item = findChild(row, "deleteMenuItem")
            tryVerify(() => item && item.visible && item.menu.opened)
            verify(findChild(row, "exportMenuItem").visible)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !item.menu.visible)
        }
        list.forceActiveFocus()
        keyClick(Qt.Key_Delete)
        const dialog = findChild(content, "deleteConversationDialog")
        tryVerify(() => dialog.opened)
        compare(dialog.title, "Delete \u201cTrip\u201d?")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        compare(content.controller.context.conversations.count, 1)

        const bubble = chat.messageList.itemAtIndex(1)
        const body = bubble.textItem
        mouseDrag(body, 2, body.height / 2, body.width - 4, 0)
        verify(body.activeFocus)
        for (const [key, modifiers] of [[Qt.Key_Menu, Qt.NoModifier], [Qt.Key_F10, Qt.ShiftModifier]]) {
            body.forceActiveFocus()
            keyClick(key, modifiers)
            const copy = findChild(bubble, "copyMenuItem")
            tryVerify(() => copy && copy.visible && copy.menu.opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !copy.menu.visible)
        }
    }

    // What a screen reader reads of each control, through Qt's accessibility interface.
    function test_every_control_has_an_accessible_name_and_role() {
        const [content, chat] = keyboardChat()
        const list = findChild(content, "conversationList")
        const cases = [
            [findChild(content, "sidebarNewChatButton"), "New Chat", Accessible.Button],
            [findChild(content, "searchField"), "Search conversations", Accessible.EditableText],
            [list, "Conversations", Accessible.List],
            [list.itemAtIndex(0), "Trip, 1 minute ago", Accessible.ListItem],
            [chat.messageList, "Messages", Accessible.List],
            [chat.messageList.itemAtIndex(0).textItem, "You: Where to go?", Accessible.StaticText],
            [chat.messageList.itemAtIndex(1).textItem, "Ondrel: Lisbon, surely.", Accessible.StaticText],
            [findChild(content, "removeButton"), "Remove report.pdf", Accessible.Button],
            [findChild(content, "attachButton"), "Attach a PDF", Accessible.Button],
            [chat.inputField, "Message", Accessible.EditableText],
            [findChild(content, "sendButton"), "Send", Accessible.Button],
        ]
        for (const [item, name, role] of cases) {
            const accessible = fixture.accessibleOf(item)
            compare(accessible.name, name)
            compare(accessible.role, role, name)
        }
        verify(fixture.accessibleOf(chat.inputField).focused)
    }

    function test_new_chat_buttons_make_and_select_a_conversation() {
        const context = fixture.newContext()
        fixture.addConversation(context, "Existing", 100)
        const content = readyContent(context)
        mouseClick(findChild(content, "sidebarNewChatButton"))
        compare(titles(context), ["New Chat", "Existing"])
        compare(content.controller.selectedRow, 0)

        content.controller.clearSelection()
        const empty = findChild(content, "emptyDetailView")
        tryVerify(() => empty.visible)
        verify(!findChild(content, "chatView"))
        // The empty New Chat made above is taken again rather than a second one.
        mouseClick(findChild(empty, "emptyNewChatButton"))
        compare(titles(context), ["New Chat", "Existing"])
        compare(content.controller.selectedRow, 0)
        tryVerify(() => findChild(content, "chatView") !== null)
    }

    // The window's shortcuts work wherever the keyboard focus is, a bubble whose text was just
    // selected included, and typing there goes to the message field. Ctrl+N again and again
    // leaves one empty New Chat, at the top of the list.
    function test_window_shortcuts_work_whatever_has_the_focus() {
        const context = fixture.newContext()
        const older = fixture.addConversation(context, "Older", 300)
        fixture.addMessage(older, "assistant", "Alpha beta gamma delta epsilon")
        const withText = fixture.addConversation(context, "With text", 10)
        fixture.addMessage(withText, "assistant", "Alpha beta gamma delta epsilon")
        const content = readyContent(context)
        const chatOf = conversation => {
            tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation === conversation)
            const chat = findChild(content, "chatView")
            waitForRendering(chat)
            return chat
        }
        const focusBubble = chat => {
            const body = chat.messageList.itemAtIndex(0).textItem
            mouseDrag(body, 2, body.height / 2, body.width - 4, 0)
            verify(body.activeFocus)
            verify(body.selectedText !== "")
        }
        let chat = chatOf(withText)
        focusBubble(chat)
        keyClick(Qt.Key_H)
        keyClick(Qt.Key_I)
        compare(chat.inputText(), "hi")
        verify(chat.inputField.activeFocus)
        chat.inputField.clear()

        focusBubble(chat)
        keyClick(Qt.Key_F, Qt.ControlModifier)
        verify(findChild(content, "searchField").activeFocus)

        focusBubble(chat)
        keyClick(Qt.Key_N, Qt.ControlModifier)
        compare(titles(context), ["New Chat", "With text", "Older"])
        const fresh = content.controller.selectedConversation
        compare(fresh.title, "New Chat")
        chat = chatOf(fresh)
        tryVerify(() => chat.inputField.activeFocus)
        keyClick(Qt.Key_N, Qt.ControlModifier)
        keyClick(Qt.Key_N, Qt.ControlModifier)
        compare(titles(context), ["New Chat", "With text", "Older"])
        compare(content.controller.selectedConversation, fresh)

        // From another conversation, Ctrl+N goes back to the empty one, brought to the top.
        content.controller.selectConversation(older.id)
        chat = chatOf(older)
        focusBubble(chat)
        keyClick(Qt.Key_N, Qt.ControlModifier)
        compare(content.controller.selectedConversation, fresh)
        compare(titles(context), ["New Chat", "With text", "Older"])
        compare(titles(fixture.reopen(context)), ["New Chat", "With text", "Older"])

        // A New Chat with a message typed in it is in use: Ctrl+N makes another.
        chat = chatOf(fresh)
        tryVerify(() => chat.inputField.activeFocus)
        keyClick(Qt.Key_D)
        keyClick(Qt.Key_N, Qt.ControlModifier)
        compare(titles(context), ["New Chat", "New Chat", "With text", "Older"])
        verify(content.controller.selectedConversation !== fresh)
    }

    function test_selecting_another_conversation_gives_a_fresh_pane() {
        const context = fixture.newContext()
        fixture.addConversation(context, "First", 100)
        fixture.addConversation(context, "Second", 10)
        const content = readyContent(context)
        let chat = findChild(content, "chatView")
        compare(chat.title, "Second")
        tryVerify(() => chat.inputField.activeFocus)
        keyClick("h")
        keyClick("i")
        compare(chat.inputField.text, "hi")

        const list = findChild(content, "conversationList")
        mouseClick(list.itemAtIndex(1))
        compare(content.controller.selectedConversation.title, "First")
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").title === "First")
        chat = findChild(content, "chatView")
        compare(chat.inputField.text, "")
        // A pane opened by a click takes the keyboard focus into its input field.
        tryVerify(() => chat.inputField.activeFocus)
        compare(content.title, "First \u2014 Ondrel")
    }

    // While the pointer is over the list, a conversation updated meanwhile (a reply or an import
    // that ended) moves no row, so a click opens the conversation aimed at; the list is sorted
    // when the pointer leaves. The same while the list has the keyboard focus.
    function test_rows_stay_where_they_are_while_the_pointer_is_over_the_list() {
        const context = fixture.newContext()
        const d = fixture.addConversation(context, "D", 400)
        const c = fixture.addConversation(context, "C", 300)
        const b = fixture.addConversation(context, "B", 200)
        fixture.addConversation(context, "A", 100)
        const content = readyContent(context)
        const list = findChild(content, "conversationList")
        tryVerify(() => list.itemAtIndex(3) !== null)
        compare(titles(context), ["A", "B", "C", "D"])
        const aimed = list.itemAtIndex(1)
        compare(aimed.conversation, b)
        const aim = aimed.mapToItem(list, aimed.width / 2, aimed.height / 2)
        mouseMove(list, aim.x, aim.y)
        tryVerify(() => context.conversations.orderHeld)

        d.updatedAt = new Date()
        wait(50)
        compare(titles(context), ["A", "B", "C", "D"])
        mouseClick(list, aim.x, aim.y)
        compare(content.controller.selectedConversation, b)
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").conversation === b)

        // The pointer leaves the list: it is sorted.
        const chat = findChild(content, "chatView")
        mouseMove(chat, chat.width / 2, chat.height / 2)
        tryCompare(context.conversations, "orderHeld", false)
        compare(titles(context), ["D", "A", "B", "C"])

        // Moving through the list with the keys holds it too, until the focus leaves it.
        list.forceActiveFocus()
        tryCompare(findChild(content, "sidebarView"), "selectedRow", 2)
        keyClick(Qt.Key_Up)
        compare(content.controller.selectedConversation.title, "A")
        c.updatedAt = new Date()
        wait(50)
        compare(titles(context), ["D", "A", "B", "C"])
        keyClick(Qt.Key_Up)
        compare(content.controller.selectedConversation.title, "D")
        findChild(content, "chatView").inputField.forceActiveFocus()
        tryCompare(context.conversations, "orderHeld", false)
        compare(titles(context), ["C", "D", "A", "B"])
    }

    function test_keyboard_moves_the_selection_in_the_list() {
        const context = fixture.newContext()
        fixture.addConversation(context, "Second", 100)
        fixture.addConversation(context, "First", 10)
        const content = readyContent(context)
        const list = findChild(content, "conversationList")
        list.forceActiveFocus()
        keyClick(Qt.Key_Down)
        compare(content.controller.selectedConversation.title, "Second")
        tryVerify(() => findChild(content, "chatView") && findChild(content, "chatView").title === "Second")
        verify(list.activeFocus)
        keyClick(Qt.Key_Up)
        compare(content.controller.selectedConversation.title, "First")
    }

    function test_row_shows_the_relative_date() {
        const context = fixture.newContext()
        fixture.addConversation(context, "Yesterday's", 26 * 3600)
        fixture.addConversation(context, "Two hours", 2 * 3600 + 60)
        const content = readyContent(context)
        const list = findChild(content, "conversationList")
        tryVerify(() => list.itemAtIndex(1) !== null)
        compare(findChild(list.itemAtIndex(0), "relativeDate").text, "2 hours ago")
        compare(findChild(list.itemAtIndex(1), "relativeDate").text, "yesterday")
    }

    // The relative dates of the list move on while the window stays open; titles show on one line.
    function test_rows_keep_their_dates_fresh_and_titles_on_one_line() {
        const context = fixture.newContext()
        fixture.addConversation(context, "Two\nlines", 5)
        const content = readyContent(context)
        const sidebar = findChild(content, "sidebarView")
        sidebar.dateRefreshInterval = 200
        const list = findChild(sidebar, "conversationList")
        tryVerify(() => list.itemAtIndex(0) !== null)
        const date = findChild(list.itemAtIndex(0), "relativeDate")
        const first = date.text
        verify(first.endsWith("seconds ago"), first)
        tryVerify(() => date.text !== first, 3000)
        compare(findChild(list.itemAtIndex(0), "rowTitle").text, "Two lines")
        compare(content.title, "Two lines \u2014 Ondrel")
    }

    // The list's clock moves on every few seconds: a conversation updated in between is newer
    // than the list's "now", and reads "now" rather than a time to come.
    function test_a_row_updated_since_the_list_clock_moved_reads_now() {
        const context = fixture.newContext()
        const conversation = fixture.addConversation(context, "Busy", 60)
        const content = readyContent(context)
        const sidebar = findChild(content, "sidebarView")
        sidebar.dateRefreshInterval = 3600 * 1000
        const list = findChild(sidebar, "conversationList")
        tryVerify(() => list.itemAtIndex(0) !== null)
        const date = findChild(list.itemAtIndex(0), "relativeDate")
        for (const ahead of [1, 8, 3 * 3600]) {
            sidebar.now = new Date(Date.now() - ahead * 1000)
            conversation.updatedAt = new Date()
            compare(date.text, "now", ahead + " seconds ahead of the list's clock")
        }
        sidebar.now = new Date(Date.now() + 30 * 1000)
        compare(date.text, "30 seconds ago")
    }

    // The search field filters the list to conversations with every word in their title or one
    // message; Escape clears it, Ctrl+F focuses it, and a match opens at its first message.
    function test_search_filters_highlights_and_opens_at_the_match() {
        const context = fixture.newContext()
        const lisbon = fixture.addConversation(context, "Trip to Lisbon", 300)
        for (let i = 0; i < 60; ++i)
            fixture.addMessage(lisbon, i % 2 ? "assistant" : "user", "filler message " + i)
        fixture.addMessage(lisbon, "assistant", "The best café is near the river")
        for (let i = 0; i < 20; ++i)
            fixture.addMessage(lisbon, "user", "more filler " + i)
        fixture.addConversation(context, "Café notes", 200)
        const other = fixture.addConversation(context, "Quarterly numbers", 10)
        const content = readyContent(context)
        const sidebar = findChild(content, "sidebarView")
        const field = findChild(sidebar, "searchField")
        const list = findChild(sidebar, "conversationList")
        compare(content.controller.selectedConversation, other)

        keyClick(Qt.Key_F, Qt.ControlModifier)
        verify(field.activeFocus)
        keySequence("c,a,f,e")
        const search = sidebar.search
        tryVerify(() => search.isSearching && list.count === 2)
        compare(search.conversationAt(0).title, "Café notes")
        compare(search.conversationAt(1).title, "Trip to Lisbon")
        tryVerify(() => list.itemAtIndex(0) !== null
                  && findChild(list.itemAtIndex(0), "rowTitle").text === "<b>Café</b> notes")
        // The selection no longer matches: it stays, and no row is marked.
        compare(content.controller.selectedConversation, other)
        compare(sidebar.selectedRow, -1)

        field.text = "cafe river"
        tryVerify(() => list.count === 1)
        mouseClick(list.itemAtIndex(0))
        compare(content.controller.selectedConversation, lisbon)
        compare(sidebar.selectedRow, 0)
        const chat = findChild(content, "chatView")
        tryVerify(() => chat && chat.conversation === lisbon)
        const matchRow = 60
        const messages = chat.messageList
        tryVerify(() => messages.itemAtIndex(matchRow) !== null)
        const bubble = messages.itemAtIndex(matchRow)
        verify(bubble.y >= messages.contentY && bubble.y + bubble.height <= messages.contentY + messages.height,
               "the first match is in view")

        field.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        compare(field.text, "")
        tryVerify(() => !search.isSearching && list.count === 3)
        compare(search.conversationAt(sidebar.selectedRow), lisbon)
    }

    // The list reuses its rows: after each new result every row that is built shows its own
    // conversation, with the words in bold only while searching, and only the selection marked.
    function test_reused_rows_show_the_conversations_of_each_result() {
        const context = fixture.newContext()
        for (let i = 0; i < 40; ++i)
            fixture.addConversation(context, (i % 2 ? "Meadow " : "Harbour ") + i, 60 * i + 10)
        const content = readyContent(context)
        const sidebar = findChild(content, "sidebarView")
        const list = findChild(sidebar, "conversationList")
        const search = sidebar.search
        const field = findChild(sidebar, "searchField")
        compare(content.controller.selectedConversation.title, "Harbour 0")
        // The list holds `count` conversations whose titles start with `word`, and every built row
        // shows the one at its row.
        function rowsShow(count, word, titleAt) {
            if (list.count !== count)
                return false
            for (let row = 0; row < count; ++row) {
                if (!search.conversationAt(row).title.startsWith(word))
                    return false
                const item = list.itemAtIndex(row)
                if (item === null)
                    continue
                if (findChild(item, "rowTitle").text !== titleAt(search.conversationAt(row).title)
                        || item.selected !== (search.conversationAt(row) === content.controller.selectedConversation))
                    return false
            }
            return list.itemAtIndex(0) !== null
        }
        const bold = word => title => title.replace(word, "<b>" + word + "</b>")
        for (const step of [{ typed: "mead", word: "Meadow" }, { typed: "harb", word: "Harbour" },
                            { typed: "meadow", word: "Meadow" }]) {
            field.text = step.typed
            tryVerify(() => rowsShow(20, step.word, bold(step.word)), 5000, step.typed)
        }
        field.text = ""
        tryVerify(() => rowsShow(40, "", title => title))
        compare(search.conversationAt(0).title, "Harbour 0")
        compare(sidebar.selectedRow, 0)
    }

    // A search that is showing runs again when conversations change: a new chat whose first
    // message (and so its title) holds the words joins the list, one that matched stays.
    // A search that finds nothing says so, in place of the rows.
    function test_a_search_without_matches_says_so() {
        const context = fixture.newContext()
        fixture.addConversation(context, "Trip to Lisbon", 300)
        const content = readyContent(context)
        const sidebar = findChild(content, "sidebarView")
        const list = findChild(sidebar, "conversationList")
        const note = findChild(sidebar, "noMatchNote")
        verify(!note.visible)
        const field = findChild(sidebar, "searchField")
        field.text = "zebra"
        tryVerify(() => note.visible)
        compare(list.count, 0)
        compare(note.text, "No conversations match")
        field.text = "lisb"
        tryVerify(() => list.count === 1)
        verify(!note.visible)
        field.text = "zebra"
        tryVerify(() => note.visible)
        field.text = ""
        tryVerify(() => list.count === 1)
        verify(!note.visible)
    }

    function test_search_takes_in_conversations_that_come_to_match() {
        const context = fixture.newContext()
        const lisbon = fixture.addConversation(context, "Trip to Lisbon", 300)
        fixture.addMessage(lisbon, "user", "A harbour walk at dusk")
        fixture.addConversation(context, "Quarterly numbers", 10)
        const content = readyContent(context)
        const sidebar = findChild(content, "sidebarView")
        const list = findChild(sidebar, "conversationList")
        const search = sidebar.search
        findChild(sidebar, "searchField").text = "harbour"
        tryVerify(() => search.isSearching && list.count === 1)

        content.controller.newConversation()
        const chat = findChild(content, "chatView")
        tryVerify(() => chat && chat.conversation === content.controller.selectedConversation)
        const fresh = chat.conversation
        wait(500)
        compare(list.count, 1, "an empty new chat does not match")

        chat.inputField.insert(0, "Harbour fees this year")
        chat.sendInput()
        tryVerify(() => list.count === 2)
        compare(search.conversationAt(0), fresh)
        compare(search.conversationAt(1), lisbon)
        compare(sidebar.selectedRow, 0)
        tryVerify(() => list.itemAtIndex(0) !== null
                  && findChild(list.itemAtIndex(0), "rowTitle").text === "<b>Harbour</b> fees this year")
        tryVerify(() => !content.controller.manager.isGenerating, 60000)
        wait(500)
        compare(list.count, 2)
    }

    // Opens the row menu's "Export…"; the save dialog opens in `folder`.
    function openExportFromRowMenu(content, row, folder) {
        const exporter = findChild(content, "conversationExportDialog")
        exporter.fileDialog.currentFolder = fixture.fileUrl(folder)
        const list = findChild(content, "conversationList")
        tryVerify(() => list.itemAtIndex(row) !== null)
        const rowItem = list.itemAtIndex(row)
        mouseClick(rowItem, 20, rowItem.height / 2, Qt.RightButton)
        const item = findChild(rowItem, "exportMenuItem")
        tryVerify(() => item.visible)
        compare(item.text, "Export…")
        verify(item.y < findChild(rowItem, "deleteMenuItem").y, "Export… comes before Delete")
        mouseClick(item)
        tryVerify(() => exporter.fileDialog.visible)
        return exporter
    }

    // The row menu's "Export…" opens the save dialog for that row's conversation with a name from
    // its title, Markdown first; accepting it writes the file.
    function test_export_from_the_row_menu_writes_markdown() {
        const context = fixture.newContext()
        const trip = fixture.addConversation(context, "Trip / plans", 100)
        fixture.addMessage(trip, "user", "Where to **go**?")
        fixture.addMessage(trip, "assistant", "<b>Lisbon</b>\n\n# not a title")
        fixture.addConversation(context, "Newest", 10)
        const content = readyContent(context)
        const folder = fixture.makeFolder("exports")
        const exporter = openExportFromRowMenu(content, 1, folder)
        compare(exporter.conversation, trip)
        compare(exporter.fileDialog.selectedNameFilter.index, 0)
        const path = folder + "/Trip plans.md"
        compare(exporter.fileDialog.selectedFile, fixture.fileUrl(path))

        exporter.fileDialog.accept()
        verify(!exporter.fileDialog.visible)
        tryVerify(() => fixture.readTextFile(path) !== "")
        const text = fixture.readTextFile(path)
        verify(text.startsWith("# Trip / plans\n\n"), text)
        verify(text.indexOf("\n## You\n\nWhere to **go**?\n") > 0, text)
        verify(text.indexOf("\n## Ondrel\n\n<b>Lisbon</b>\n\n# not a title\n")
               > text.indexOf("## You"), text)
        verify(!exporter.failureDialog.visible)
        // A note in the window says where the file went, and goes by itself.
        const note = exporter.savedNote
        tryVerify(() => note.opened)
        compare(note.contentItem.text, "Exported to " + path)
        const window = content.Window.window
        const corner = note.contentItem.mapToItem(null, 0, 0)
        verify(corner.x >= 0 && corner.y >= 0 && corner.x + note.contentItem.width <= window.width
               && corner.y + note.contentItem.height <= window.height, "the note is inside the window")
        exporter.savedNoteDuration = 50
        exporter.save(fixture.fileUrl(path), "markdown")
        tryVerify(() => !note.visible)
    }

    // JSON is the other choice; a file that cannot be written gives a message, and the app goes on.
    function test_export_as_json_and_a_failed_write() {
        const context = fixture.newContext()
        const only = fixture.addConversation(context, "Only", 10)
        const longText = "é中😀 \"<i>\" ".repeat(10000)
        fixture.addMessage(only, "user", longText)
        const content = readyContent(context)
        const folder = fixture.makeFolder("exports-json")
        const exporter = openExportFromRowMenu(content, 0, folder)
        // Choosing JSON keeps the suggested name "Only.md"; the file is written as Only.json.
        exporter.fileDialog.selectedNameFilter.index = 1
        exporter.fileDialog.accept()
        const path = folder + "/Only.json"
        tryVerify(() => fixture.readTextFile(path) !== "")
        const exported = JSON.parse(fixture.readTextFile(path))
        compare(exported.title, "Only")
        compare(exported.id, only.id.toString().replace(/[{}]/g, ""))
        compare(exported.messages.length, 1)
        verify(exported.messages[0].text === longText, "the message text reads back exactly")
        // The note names the file written, not the name the dialog suggested.
        tryVerify(() => exporter.savedNote.opened)
        compare(exporter.savedNote.contentItem.text, "Exported to " + path)

        compare(fixture.readTextFile(folder + "/Only.md"), "")

        const missing = folder + "/no such folder/only.md"
        verify(!exporter.save(fixture.fileUrl(missing), "markdown"))
        tryVerify(() => exporter.failureDialog.opened)
        verify(!exporter.savedNote.visible)
        const message = findChild(exporter.failureDialog.contentItem, "exportFailureText")
        verify(message.text.indexOf(missing) >= 0, message.text)
        compare(fixture.readTextFile(missing), "")
        exporter.failureDialog.close()
        compare(content.controller.selectedConversation, only)
    }
}
