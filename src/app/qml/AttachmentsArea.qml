import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// Between the message list and the input row: the running import's progress, the last import
// error and one chip per attached document, in the conversation's order.
ColumnLayout {
    id: root
    required property Conversation conversation
    required property DocumentImporter importer
    signal removeRequested(MarlixDocument document)

    spacing: 0

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.separator
    }
    ColumnLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        spacing: 6

        RowLayout {
            objectName: "importProgress"
            visible: root.importer.isImporting
            spacing: 6
            BusyIndicator {
                running: parent.visible
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
            }
            Label {
                text: root.importer.progressLabel
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
        Label {
            objectName: "importError"
            Layout.fillWidth: true
            visible: root.importer.lastError !== ""
            text: root.importer.lastError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.destructive
        }
        Flickable {
            objectName: "chipStrip"
            Layout.fillWidth: true
            visible: root.conversation.documents.length > 0
            implicitHeight: chips.implicitHeight
            contentWidth: chips.implicitWidth
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Row {
                id: chips
                leftPadding: 2
                rightPadding: 2
                spacing: 6
                Repeater {
                    model: root.conversation.documents
                    delegate: DocumentChipView {
                        required property MarlixDocument modelData
                        document: modelData
                        onRemove: root.removeRequested(modelData)
                    }
                }
            }
        }
    }
}
