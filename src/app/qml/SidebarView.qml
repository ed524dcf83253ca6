import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// The conversation list with its header and search field. It owns no data: the store, the
// selection and the actions come from the root view. While the search field holds words, the list
// shows the conversations that match them, with the matching words of their titles in bold.
Rectangle {
    id: root
    required property StoreContext context
    required property var selectedID
    // The local server's address while the window runs one (ondrel --serve); empty: none.
    property string serverAddress
    // Where replies come from, shown at the foot of the list; null: not shown.
    property ModelManager manager: null
    signal sourceRequested()
    signal conversationSelected(var id)
    signal newChat()
    signal deleteRequested(Conversation conversation)
    signal exportRequested(Conversation conversation)

    readonly property alias list: list
    readonly property alias search: search
    readonly property alias searchField: searchField
    readonly property int selectedRow: search.selectedRow
    // The list has the keyboard focus: the user is moving through it with the arrow keys.
    readonly property bool listHasFocus: list.activeFocus
    // While the pointer is over the list, or the user moves through it with the keys, a reply or
    // an import that ends moves no row: the row aimed at stays under the pointer. The list is
    // sorted when the pointer leaves.
    readonly property bool holdsOrder: listHover.hovered || list.activeFocus
    Binding {
        target: root.context ? root.context.conversations : null
        property: "orderHeld"
        value: root.holdsOrder
        restoreMode: Binding.RestoreValue
    }
    // How often the rows' relative dates ("8 seconds ago") are brought up to date.
    property int dateRefreshInterval: 10000
    property date now: new Date()

    Timer {
        interval: root.dateRefreshInterval
        running: true
        repeat: true
        onTriggered: root.now = new Date()
    }

    color: Theme.windowBackground

    // Brings a conversation selected from elsewhere (a new chat, a deletion) into view. Not for
    // the initial selection, and not when the selection is cleared.
    onSelectedIDChanged: scrollLater.restart()

    Timer {
        id: scrollLater
        interval: 0
        onTriggered: root.scrollToSelection()
    }

    function selectRow(row) {
        const conversation = search.conversationAt(row)
        if (conversation)
            root.conversationSelected(conversation.id)
    }

    ConversationSearch {
        id: search
        context: root.context
        selectedID: root.selectedID
        text: searchField.text
    }

    function scrollToSelection() {
        if (root.selectedRow < 0)
            return
        scrollAnimation.scrollTo(() => list.positionViewAtIndex(root.selectedRow, ListView.Center))
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.wideSpacing
            Layout.rightMargin: Theme.wideSpacing
            Layout.topMargin: 10
            Layout.bottomMargin: 10

            Label {
                text: qsTr("Ondrel")
                font.pixelSize: Theme.headlineSize
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            SymbolButton {
                objectName: "sidebarNewChatButton"
                symbol: "square.and.pencil"
                help: qsTr("New Chat")
                onClicked: root.newChat()
            }
        }
        TextField {
            id: searchField
            objectName: "searchField"
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.bottomMargin: 8
            placeholderText: qsTr("Search")
            Accessible.name: qsTr("Search conversations")
            font.pixelSize: Theme.bodySize
            Keys.onEscapePressed: clear()
            Keys.onDownPressed: list.forceActiveFocus()
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.separator
        }
        ListView {
            id: list
            objectName: "conversationList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            activeFocusOnTab: true
            model: search
            // The selection is the sidebar's own (selectedRow). A current item would bring the
            // list's invisible default highlight, which glides after it and keeps the window
            // drawing frames for as long as it moves.
            currentIndex: -1
            // A new search result replaces most rows: rows taken from the pool are much cheaper
            // than rows built anew, and their old items need not be destroyed.
            reuseItems: true
            topMargin: Theme.compactSpacing
            bottomMargin: Theme.compactSpacing
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            HoverHandler {
                id: listHover
            }

            AnimatedScroll {
                id: scrollAnimation
                view: list
                duration: 200
                easing.type: Easing.InOutQuad
            }

            Accessible.role: Accessible.List
            Accessible.name: qsTr("Conversations")

            Keys.onUpPressed: root.selectRow(Math.max(0, root.selectedRow - 1))
            Keys.onDownPressed: root.selectRow(Math.min(list.count - 1, root.selectedRow + 1))
            // The Menu key and Shift+F10 open the selected row's menu; Delete asks to delete it.
            Keys.onPressed: event => {
                const row = root.selectedRow >= 0 ? list.itemAtIndex(root.selectedRow) : null
                if (!row)
                    return
                if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                    row.openMenu(true)
                    event.accepted = true
                } else if (event.key === Qt.Key_Delete) {
                    root.deleteRequested(row.conversation)
                    event.accepted = true
                }
            }

            Label {
                objectName: "noMatchNote"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 18
                visible: search.shownText !== "" && list.count === 0
                text: qsTr("No conversations match")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodySize
                color: Theme.secondaryText
            }

            delegate: ConversationRow {
                width: ListView.view.width
                selected: index === root.selectedRow
                focusShown: selected && list.activeFocus
                now: root.now
                highlightWords: search.shownText
                onClicked: root.selectRow(index)
                onDeleteRequested: root.deleteRequested(conversation)
                onExportRequested: root.exportRequested(conversation)
            }
        }
        // Where replies come from: the model's name, or the server in use with its host.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: Theme.compactSpacing
            visible: root.manager !== null
            spacing: Theme.compactSpacing
            Symbol {
                name: root.manager && root.manager.usingServer
                      ? (root.manager.serverEncrypted ? "server.rack" : "lock.open") : "lock.shield"
                size: 14
                color: root.manager && root.manager.usingServer && !root.manager.serverEncrypted
                       ? Theme.warning : Theme.secondaryText
            }
            Label {
                objectName: "modelSource"
                Layout.fillWidth: true
                text: root.manager ? root.manager.sourceDescription : ""
                wrapMode: Text.Wrap
                maximumLineCount: 3
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                ToolTip.visible: sourceHover.hovered
                ToolTip.text: text
                HoverHandler { id: sourceHover }
            }
            SymbolButton {
                objectName: "chooseSourceButton"
                symbol: "server.rack"
                help: qsTr("Where Replies Come From…")
                color: Theme.secondaryText
                onClicked: root.sourceRequested()
            }
        }
        Label {
            objectName: "serverAddress"
            Layout.fillWidth: true
            Layout.margins: 10
            visible: root.serverAddress !== ""
            text: qsTr("Serving the model at %1").arg(root.serverAddress)
            wrapMode: Text.WrapAnywhere
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
    }
}
