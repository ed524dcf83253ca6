import QtQuick
import Ondrel

// One message as a rounded bubble: the user's on the trailing side with a tinted accent
// background, the assistant's on the leading side with the control background. At least 40
// points stay free on the other side, and no line is wider than 600 points. Inline Markdown is
// rendered (DisplayText), every other character and each line break is shown as stored, and the
// text can be selected.
Item {
    id: root
    required property string role
    required property string text
    // The passages a reply was given (ChatMessage.sources), listed under its bubble when there are any.
    property var sources: []
    property alias sourcesExpanded: sourcesView.expanded
    readonly property bool isUser: role === "user"
    readonly property alias textItem: body

    readonly property real maximumTextWidth: Math.max(0, Math.min(600, width - 40 - 20))

    implicitHeight: bubble.height + (sourcesView.visible ? sourcesView.implicitHeight + 4 : 0)

    Rectangle {
        id: bubble
        objectName: "bubble"
        x: root.isUser ? root.width - width : 0
        width: body.width + 20
        height: body.height + 20
        radius: 10
        color: root.isUser ? Qt.alpha(Theme.accent, 0.2) : Theme.controlBackground

        TextEdit {
            id: body
            x: 10
            y: 10
            width: Math.min(Math.ceil(implicitWidth) + 1, root.maximumTextWidth)
            text: DisplayText.messageHtml(root.text)
            textFormat: TextEdit.RichText
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            wrapMode: TextEdit.Wrap
            horizontalAlignment: TextEdit.AlignLeft
            color: Theme.palette.text
            selectionColor: Theme.accent
            selectedTextColor: Theme.palette.highlightedText
            font.pixelSize: Theme.bodySize
            onLinkActivated: link => Qt.openUrlExternally(link)
        }
    }

    MessageSourcesView {
        id: sourcesView
        objectName: "sourcesView"
        y: bubble.height + 4
        width: Math.max(0, root.width - 40)
        visible: !root.isUser && root.sources.length > 0
        sources: root.sources
    }
}
