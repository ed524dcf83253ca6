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
    // ChatMessage.sources: maps with "document", "index", "text", "page" and "removed".
    required property var sources
    property bool expanded: false
    readonly property int firstWordCount: 12
    readonly property int removedCount: sources.filter(source => source.removed).length
    readonly property int passageCount: sources.length - removedCount

    function summary() {
        if (passageCount === 0)
            return qsTr("Sources: removed with their documents")
        const passages = passageCount === 1 ? qsTr("Sources: 1 passage") : qsTr("Sources: %1 passages").arg(passageCount)
        return removedCount === 0 ? passages : qsTr("%1, %2 removed").arg(passages).arg(removedCount)
    }

    spacing: 2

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
            spacing: 2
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
        model: root.expanded ? root.sources : []
        delegate: AbstractButton {
            id: row
            required property var modelData
            required property int index
            property bool showsWhole: false
            readonly property bool removed: modelData.removed
            objectName: "sourceRow" + index
            x: 16
            width: Math.min(root.width - x, 600)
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
                text: row.removed ? (row.modelData.document !== "" ? qsTr("%1 (removed)").arg(row.modelData.document)
                                                                   : qsTr("A passage of a removed document"))
                                  : (row.modelData.page > 0 ? qsTr("%1, page %2: %3").arg(row.modelData.document)
                                                                                     .arg(row.modelData.page)
                                                            : qsTr("%1, passage %2: %3").arg(row.modelData.document)
                                                                                        .arg(row.modelData.index + 1))
                                    .arg(row.showsWhole ? row.modelData.text : DisplayText.firstWords(row.modelData.text, root.firstWordCount))
            }
        }
    }
}
