import QtQuick
import QtQuick.Controls
import Ondrel

// The two-column interface: the conversation list beside the selected conversation's chat pane,
// or the empty detail when nothing is selected.
SplitView {
    id: root
    required property ContentController controller
    readonly property string title: detail.chat ? detail.chat.title : ""
    // The user asked to choose where replies come from.
    signal sourceRequested()

    orientation: Qt.Horizontal

    // Ctrl+N: a new conversation, as the sidebar's button makes. Ctrl+F: the search field.
    Shortcut {
        sequence: StandardKey.New
        onActivated: root.newChat()
    }
    // A conversation with messages or documents is deleted only once the user has said so; an
    // empty one at once.
    function deleteAsked(conversation) {
        if (conversation.messages.length > 0 || conversation.documents.length > 0)
            deleteDialog.ask(conversation)
        else
            root.controller.deleteConversation(conversation)
    }
    // The pane of the new chat has the keyboard focus in its message field, also when it was
    // already open (an empty New Chat is taken again).
    function newChat() {
        root.controller.newConversation()
        if (detail.chat)
            detail.chat.inputField.forceActiveFocus()
    }
    Shortcut {
        sequence: StandardKey.Find
        onActivated: sidebar.searchField.forceActiveFocus()
    }

    SidebarView {
        id: sidebar
        objectName: "sidebarView"
        SplitView.minimumWidth: 220
        SplitView.preferredWidth: 260
        context: root.controller.context
        selectedID: root.controller.selectedConversationID
        serverAddress: root.controller.server.address
        manager: root.controller.manager
        onSourceRequested: root.sourceRequested()
        onConversationSelected: id => root.controller.selectConversation(id)
        onNewChat: root.newChat()
        onDeleteRequested: conversation => root.deleteAsked(conversation)
        onExportRequested: conversation => exportDialog.openFor(conversation)

        DeleteConversationDialog {
            id: deleteDialog
            onDeleteConfirmed: conversation => root.controller.deleteConversation(conversation)
        }

        ConversationExportDialog {
            id: exportDialog
            objectName: "conversationExportDialog"
            controller: root.controller
        }
    }

    Item {
        id: detail
        SplitView.fillWidth: true
        SplitView.minimumWidth: 300
        readonly property ChatView chat: chatRepeater.count > 0 ? chatRepeater.itemAt(0) : null

        // A new pane for every selected conversation, so typed text, the drop state and the
        // importer never carry over to another conversation.
        Repeater {
            id: chatRepeater
            model: root.controller.selectedConversation ? [root.controller.selectedConversation] : []
            delegate: ChatView {
                required property Conversation modelData
                objectName: "chatView"
                width: detail.width
                height: detail.height
                conversation: modelData
                // Opened from a search: the first message that matched is brought into view.
                initialMessageID: sidebar.search.firstMatch(modelData.id)
                // A pane opened by the arrow keys in the list, or while typing a search, leaves
                // the focus where it is.
                takesFocusOnOpen: !sidebar.listHasFocus && !sidebar.searchField.activeFocus
                manager: root.controller.manager
                context: root.controller.context
                imports: root.controller.imports
                drafts: root.controller.drafts
                pickerFolder: root.controller.pickerFolder
                onPickerFolderChosen: folder => root.controller.pickerFolder = folder
            }
        }
        EmptyDetailView {
            objectName: "emptyDetailView"
            anchors.fill: parent
            visible: !root.controller.selectedConversation
            onNewChat: root.newChat()
        }
    }
}
