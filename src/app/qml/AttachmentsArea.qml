import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// Between the message list and the input row: the running import's progress, each failed file
// (until dismissed) and one chip per attached document, in the conversation's order. The chips scroll
// sideways with a mouse wheel of either direction, by dragging, or with their scroll bar; a chip
// added while the strip is full is scrolled into view.
ColumnLayout {
    id: root
    required property Conversation conversation
    // The conversation's importer; null while the pane is being set up.
    required property DocumentImporter importer
    readonly property bool isImporting: importer ? importer.isImporting : false
    signal removeRequested(MarlixDocument document)

    spacing: 0

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.separator
    }
    ColumnLayout {
        Layout.fillWidth: true
        Layout.leftMargin: Theme.wideSpacing
        Layout.rightMargin: Theme.wideSpacing
        Layout.topMargin: Theme.spacing
        Layout.bottomMargin: Theme.spacing
        spacing: Theme.compactSpacing

        RowLayout {
            objectName: "importProgress"
            visible: root.isImporting
            spacing: Theme.compactSpacing
            BusyIndicator {
                objectName: "importSpinner"
                running: parent.visible
                Layout.preferredWidth: Math.round(Theme.bodySize * 1.8)
                Layout.preferredHeight: Math.round(Theme.bodySize * 1.8)
            }
            Label {
                text: root.importer ? root.importer.progressLabel : ""
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
        // One line per file that failed, with its name and the reason, until dismissed.
        Repeater {
            model: root.importer ? root.importer.failures : []
            delegate: RowLayout {
                required property int index
                required property var modelData
                objectName: "importFailure" + index
                Layout.fillWidth: true
                spacing: Theme.smallSpacing
                Label {
                    objectName: "importError"
                    Layout.fillWidth: true
                    text: qsTr("%1: %2").arg(modelData.fileName).arg(modelData.error)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.captionSize
                    color: Theme.destructive
                }
                SymbolButton {
                    objectName: "dismissFailureButton"
                    symbol: "xmark.circle.fill"
                    help: qsTr("Dismiss")
                    accessibleName: qsTr("Dismiss the error of %1").arg(modelData.fileName)
                    size: Theme.captionSize * 1.4
                    color: Theme.secondaryText
                    onClicked: root.importer.dismissFailure(index)
                }
            }
        }
        Flickable {
            id: strip
            objectName: "chipStrip"
            Layout.fillWidth: true
            visible: root.conversation.documents.length > 0
            implicitHeight: chips.implicitHeight + (stripBar.visible ? stripBar.height + 2 : 0)
            contentWidth: chips.implicitWidth
            contentHeight: chips.implicitHeight
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            // Shown only when some chips are out of sight, as something to drag.
            ScrollBar.horizontal: ScrollBar {
                id: stripBar
                objectName: "chipScrollBar"
                policy: strip.contentWidth > strip.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                onPressedChanged: if (pressed) strip.documentToShow = null
            }

            // Most mice only turn vertically: either direction moves the chips sideways.
            WheelHandler {
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                onWheel: event => {
                    const delta = Math.abs(event.angleDelta.x) > Math.abs(event.angleDelta.y)
                                  ? event.angleDelta.x : event.angleDelta.y
                    const step = delta / 2 // one notch (120) moves 60 pixels
                    const end = Math.max(0, strip.contentWidth - strip.width)
                    strip.documentToShow = null
                    strip.contentX = Math.max(0, Math.min(end, strip.contentX - step))
                }
            }

            // The chip of a document added since the area was made is brought into view, and kept
            // there while the row is laid out again (the chips are made anew for every change of
            // the list, and a chip grows with its passages), until the user scrolls the strip or
            // a document is removed.
            property int knownCount: -1
            Component.onCompleted: knownCount = root.conversation.documents.length
            property MarlixDocument documentToShow: null
            Connections {
                target: root.conversation
                function onDocumentsChanged() {
                    const documents = root.conversation.documents
                    if (strip.knownCount >= 0 && documents.length > strip.knownCount)
                        strip.documentToShow = documents[documents.length - 1]
                    else if (documents.length < strip.knownCount)
                        strip.documentToShow = null
                    strip.knownCount = documents.length
                    strip.showNewChip()
                }
            }
            onContentWidthChanged: showNewChip()
            onWidthChanged: showNewChip()
            onMovementStarted: documentToShow = null
            function showNewChip() {
                if (!documentToShow)
                    return
                let chip = null
                for (let i = 0; i < chipRepeater.count; ++i) {
                    const item = chipRepeater.itemAt(i)
                    if (item && item.document === documentToShow)
                        chip = item
                }
                // Not laid out yet: the row places its chips before its width changes.
                if (!chip || chip.x + chip.width > chips.implicitWidth)
                    return
                const left = chip.x - chips.leftPadding
                const right = chip.x + chip.width + chips.rightPadding
                const end = Math.max(0, contentWidth - width)
                if (right > contentX + width)
                    contentX = Math.min(end, right - width)
                else if (left < contentX)
                    contentX = Math.max(0, left)
            }

            Row {
                id: chips
                leftPadding: 2
                rightPadding: 2
                spacing: Theme.compactSpacing
                Repeater {
                    id: chipRepeater
                    model: root.conversation.documents
                    delegate: DocumentChipView {
                        required property MarlixDocument modelData
                        objectName: "chip:" + modelData.fileName
                        document: modelData
                        onRemove: root.removeRequested(modelData)
                    }
                }
            }
        }
    }
}
