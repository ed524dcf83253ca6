import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// One attached PDF: its file name (shortened in the middle), its number of passages so far (or,
// while they are embedded again by a new sentence encoder, how far that has come) and a remove
// button that hands the request to the owner.
Rectangle {
    id: root
    required property MarlixDocument document
    signal remove()

    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 8
    radius: Theme.controlRadius
    color: Theme.controlBackground

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: Theme.compactSpacing

        Symbol {
            name: "doc.text.fill"
            color: Theme.secondaryText
            size: Theme.bodySize * 1.2
        }
        Label {
            objectName: "fileName"
            Layout.maximumWidth: 180
            text: root.document.fileName
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.pixelSize: Theme.bodySize
        }
        Label {
            objectName: "chunkCount"
            text: root.document.embeddingProgress !== "" ? root.document.embeddingProgress
                  : root.document.chunks.length === 1 ? qsTr("1 passage")
                  : qsTr("%1 passages").arg(root.document.chunks.length)
            font.pixelSize: Theme.caption2Size
            color: Theme.secondaryText
        }
        SymbolButton {
            objectName: "removeButton"
            symbol: "xmark.circle.fill"
            accessibleName: qsTr("Remove %1").arg(root.document.fileName)
            color: Theme.secondaryText
            size: Theme.bodySize * 1.2
            onClicked: root.remove()
        }
    }
}
