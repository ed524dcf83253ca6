import QtQuick
import QtQuick.Controls
import Ondrel

// The passages a reply was given in its prompt, shown under its bubble: one line "Sources: N
// passages" that expands into one row per passage, in prompt order (document file name, the page
// the passage starts on, or for passages stored before pages were kept its number counted from 1,
// first words). Clicking a row shows the whole passage; clicking it again shows the first words
// again. A passage whose document was removed is not counted as a source; its row names the
// document and says that it was removed.
Column {
    id: root
    // The reply whose passages are listed.
    required property ChatMessage message
    property bool expanded: false
    readonly property int firstWordCount: 12
    // Rows: the passages, and those of removed documents.
    readonly property int count: passages.count
    readonly property int removedCount: passages.removedCount
    readonly property int passageCount: count - removedCount

    MessageSourceModel {
        id: passages
        message: root.message
    }

    function summary() {
        if (passageCount === 0)
            return qsTr("Sources: removed with their documents")
        const passages = passageCount === 1 ? qsTr("Sources: 1 passage") : qsTr("Sources: %1 passages").arg(passageCount)
        return removedCount === 0 ? passages : qsTr("%1, %2 removed").arg(passages).arg(removedCount)
    }

    spacing: Theme.tinySpacing

    AbstractButton {
        id: header
        objectName: "sourcesHeader"
        focusPolicy: Qt.TabFocus
        implicitWidth: headerRow.implicitWidth
        implicitHeight: headerRow.implicitHeight
        onClicked: root.expanded = !root.expanded
        contentItem: Item {}
        Row {
            id: headerRow
            spacing: Theme.tinySpacing
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: root.expanded ? "chevron.down" : "chevron.right"
                size: Theme.footnoteSize * 1.4
                color: Theme.secondaryText
            }
            Label {
                objectName: "sourcesSummary"
                anchors.verticalCenter: parent.verticalCenter
                text: root.summary()
                font.pixelSize: Theme.footnoteSize
                color: Theme.secondaryText
            }
        }
    }

    Repeater {
        objectName: "sourceRows"
        model: root.expanded ? passages : null
        delegate: AbstractButton {
            id: row
            required property int index
            required property string fileName
            required property int passageIndex
            required property string passage
            required property int page
            required property bool removed
            property bool showsWhole: false
            objectName: "sourceRow" + index
            x: Theme.largeSpacing
            width: Math.min(root.width - x, Theme.maximumLineWidth)
            implicitHeight: rowText.implicitHeight + 4
            enabled: !removed
            focusPolicy: Qt.TabFocus
            onClicked: showsWhole = !showsWhole
            contentItem: Item {}
            Label {
                id: rowText
                objectName: "sourceText"
                y: 2
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.pixelSize: Theme.footnoteSize
                color: row.removed ? Theme.tertiaryText : Theme.secondaryText
                text: row.removed ? (row.fileName !== "" ? qsTr("%1 (removed)").arg(row.fileName)
                                                         : qsTr("A passage of a removed document"))
                                  : (row.page > 0 ? qsTr("%1, page %2: %3").arg(row.fileName).arg(row.page)
                                                  : qsTr("%1, passage %2: %3").arg(row.fileName).arg(row.passageIndex + 1))
                                    .arg(row.showsWhole ? row.passage : DisplayText.firstWords(row.passage, root.firstWordCount))
            }
        }
    }
}
