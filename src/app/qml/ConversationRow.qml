import QtQuick
import QtQuick.Controls
import Ondrel

// One row of the conversation list: the title and how long ago the conversation was updated.
// A right click opens its menu with "Export…" and "Delete".
Item {
    id: row
    required property int index
    required property Conversation conversation
    required property string title
    required property date updatedAt
    property bool selected: false
    // The list has the keyboard focus and this row is its selection: a ring shows it.
    property bool focusShown: false
    // Words of a search: those the title's words start with are shown in bold.
    property string highlightWords: ""
    // The time the relative date is shown against; the list moves it on while the window is open.
    property date now: new Date()
    signal clicked()
    signal deleteRequested()
    signal exportRequested()

    // A row of a list that reuses its rows: its menu does not stay open for the next conversation.
    ListView.onPooled: if (menuLoader.item)
        menuLoader.item.close()

    Accessible.role: Accessible.ListItem
    Accessible.name: DisplayText.singleLine(row.title) + ", " + RelativeDate.formatAt(row.updatedAt, row.now)
    Accessible.selected: row.selected
    Accessible.selectable: true

    // The row's menu: at the pointer, or under the row's title when opened from the keyboard.
    function openMenu(fromKeyboard) {
        menuLoader.active = true
        if (fromKeyboard)
            menuLoader.item.popup(row, 18, row.height - 4)
        else
            menuLoader.item.popup()
    }

    // Few items and bindings: a search result builds many rows at once while the user types.
    // Plain Text items and a Column, no layouts; the background exists only while it shows.
    implicitHeight: column.implicitHeight + 12

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacing
        anchors.rightMargin: Theme.spacing
        radius: Theme.controlRadius
        visible: row.selected || mouse.containsMouse
        color: row.selected ? Theme.accent : Theme.quaternaryFill
        border.width: row.focusShown ? 2 : 0
        border.color: Qt.lighter(Theme.accent, 1.7)
    }

    Column {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: Theme.tinySpacing

        Text {
            objectName: "rowTitle"
            width: column.width
            text: row.highlightWords === "" ? DisplayText.singleLine(row.title)
                                            : DisplayText.highlightedWords(DisplayText.singleLine(row.title), row.highlightWords)
            textFormat: row.highlightWords === "" ? Text.PlainText : Text.StyledText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: Theme.bodySize
            color: row.selected ? Theme.palette.highlightedText : Theme.text
        }
        Text {
            objectName: "relativeDate"
            width: column.width
            text: RelativeDate.formatAt(row.updatedAt, row.now)
            elide: Text.ElideRight
            font.pixelSize: Theme.captionSize
            color: row.selected ? Qt.alpha(Theme.palette.highlightedText, 0.75) : Theme.secondaryText
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: mouseEvent => {
            if (mouseEvent.button === Qt.RightButton)
                row.openMenu(false)
            else
                row.clicked()
        }
    }

    // Made on the first right click: a menu in every row would make building the list (after each
    // search result, for instance) several times slower.
    Loader {
        id: menuLoader
        active: false
        sourceComponent: rowMenu
    }
    Component {
        id: rowMenu
        Menu {
            MenuItem {
                objectName: "exportMenuItem"
                text: qsTr("Export…")
                onTriggered: row.exportRequested()
            }
            MenuItem {
                objectName: "deleteMenuItem"
                text: qsTr("Delete")
                palette.windowText: Theme.destructive
                palette.buttonText: Theme.destructive
                onTriggered: row.deleteRequested()
            }
        }
    }
}
