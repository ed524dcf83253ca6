import QtQuick
import QtQuick.Controls
import Ondrel

// One code block of a reply: monospaced, on a tinted background, never wrapped (a line wider
// than the bubble scrolls sideways), with the fence's language above it, not as a line of code,
// and a button that copies the code exactly as written.
Rectangle {
    id: root
    required property string code
    required property string language
    readonly property alias textItem: codeText
    readonly property alias scroller: scroller
    readonly property int padding: 10
    // The width that shows every line without scrolling.
    readonly property real preferredWidth: Math.max(Math.ceil(codeText.implicitWidth) + 1, header.implicitWidth) + 2 * padding
    signal copyRequested()
    signal menuRequested()

    radius: Theme.controlRadius
    color: Qt.tint(Theme.controlBackground, Qt.alpha(Theme.text, 0.07))
    implicitHeight: header.height + scroller.height + padding

    Item {
        id: header
        x: root.padding
        width: root.width - 2 * root.padding
        height: copyButton.implicitHeight
        implicitWidth: languageLabel.implicitWidth + copyButton.implicitWidth + 12

        Text {
            id: languageLabel
            objectName: "codeLanguage"
            anchors.verticalCenter: parent.verticalCenter
            text: root.language
            textFormat: Text.PlainText
            elide: Text.ElideRight
            width: Math.min(implicitWidth, parent.width - copyButton.width - 12)
            color: Theme.secondaryText
            font.pixelSize: Theme.captionSize
        }
        Button {
            id: copyButton
            objectName: "copyCodeButton"
            property bool copied: false
            anchors.right: parent.right
            flat: true
            focusPolicy: Qt.TabFocus
            font.pixelSize: Theme.captionSize
            text: copied ? qsTr("Copied") : qsTr("Copy")
            Accessible.name: qsTr("Copy code")
            onClicked: {
                root.copyRequested()
                copied = true
                copiedTimer.restart()
            }
            Timer {
                id: copiedTimer
                interval: 1500
                onTriggered: copyButton.copied = false
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "codeScroller"
        x: root.padding
        y: header.height
        width: root.width - 2 * root.padding
        height: codeText.height + (bar.visible ? bar.height : 0)
        contentWidth: Math.ceil(codeText.implicitWidth) + 1
        contentHeight: codeText.height
        clip: true
        // Dragging selects text; the bar (or the keyboard moving the selection) scrolls.
        interactive: false
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.horizontal: ScrollBar {
            id: bar
            policy: scroller.contentWidth > scroller.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            visible: policy === ScrollBar.AlwaysOn
        }

        // A sideways wheel or touchpad swipe scrolls the code; an up or down one goes on to the list.
        WheelHandler {
            orientation: Qt.Horizontal
            target: null
            onWheel: event => {
                const step = event.pixelDelta.x !== 0 ? event.pixelDelta.x : event.angleDelta.x / 3
                scroller.contentX = Math.max(0, Math.min(scroller.contentWidth - scroller.width, scroller.contentX - step))
            }
        }

        function keepInView(r) {
            if (contentX >= r.x)
                contentX = r.x
            else if (contentX + width <= r.x + r.width)
                contentX = Math.min(r.x + r.width - width, contentWidth - width)
        }

        BubbleText {
            id: codeText
            objectName: "codeText"
            width: Math.max(scroller.contentWidth, scroller.width)
            text: root.code
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.NoWrap
            font.family: "monospace"
            // a tab spans four columns, as the Markdown reader counts them
            tabStopDistance: columns.advanceWidth("    ")
            FontMetrics {
                id: columns
                font: codeText.font
            }
            Accessible.name: root.code
            onCursorRectangleChanged: scroller.keepInView(cursorRectangle)
            onMenuRequested: root.menuRequested()
        }
    }
}
