import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// The conversation list with its header. It owns no data: the list, the selection and the two
// actions come from the root view.
Rectangle {
    id: root
    required property var conversations
    required property int selectedRow
    required property var selectedID
    signal rowSelected(int row)
    signal newChat()
    signal deleteRequested(Conversation conversation)

    readonly property alias list: list
    // The list has the keyboard focus: the user is moving through it with the arrow keys.
    readonly property bool listHasFocus: list.activeFocus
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

    function scrollToSelection() {
        if (root.selectedRow < 0)
            return
        const from = list.contentY
        list.positionViewAtIndex(root.selectedRow, ListView.Center)
        const to = list.contentY
        list.contentY = from
        scrollAnimation.to = to
        scrollAnimation.restart()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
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
            model: root.conversations
            topMargin: 6
            bottomMargin: 6
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            NumberAnimation {
                id: scrollAnimation
                target: list
                property: "contentY"
                duration: 200
                easing.type: Easing.InOutQuad
            }

            Keys.onUpPressed: root.rowSelected(Math.max(0, root.selectedRow - 1))
            Keys.onDownPressed: root.rowSelected(Math.min(list.count - 1, root.selectedRow + 1))

            delegate: ConversationRow {
                width: ListView.view.width
                selected: index === root.selectedRow
                now: root.now
                onClicked: root.rowSelected(index)
                onDeleteRequested: root.deleteRequested(conversation)
            }
        }
    }
}
