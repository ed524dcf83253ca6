import QtQuick
import QtQuick.Controls
import Ondrel

// The two-column interface: the conversation list beside the selected conversation's chat pane,
// or the empty detail when nothing is selected.
SplitView {
    id: root
    required property ContentController controller
    readonly property string title: detail.chat ? detail.chat.title : ""

    orientation: Qt.Horizontal

    // Ctrl+N: a new conversation, as the sidebar's button makes.
    Shortcut {
        sequence: StandardKey.New
        onActivated: root.controller.newConversation()
    }

    SidebarView {
        id: sidebar
        objectName: "sidebarView"
        SplitView.minimumWidth: 220
        SplitView.preferredWidth: 260
        conversations: root.controller.conversations
        selectedRow: root.controller.selectedRow
        selectedID: root.controller.selectedConversationID
        onRowSelected: row => root.controller.selectRow(row)
        onNewChat: root.controller.newConversation()
        onDeleteRequested: conversation => root.controller.deleteConversation(conversation)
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
                // A pane opened by the arrow keys in the list leaves the focus in the list.
                takesFocusOnOpen: !sidebar.listHasFocus
                model: root.controller.model
                context: root.controller.context
                imports: root.controller.imports
            }
        }
        EmptyDetailView {
            objectName: "emptyDetailView"
            anchors.fill: parent
            visible: !root.controller.selectedConversation
            onNewChat: root.controller.newConversation()
        }
    }
}
