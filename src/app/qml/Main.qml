import QtQuick
import QtQuick.Controls
import Ondrel

// The application's one window. Its minimum size follows the content it shows.
ApplicationWindow {
    id: window
    required property StoreContext context
    property string localModelDirectory
    property string modelRepository
    // ondrel --serve PORT: the port of the local server; 0: none.
    property int servePort
    readonly property alias content: content

    width: 960
    height: 680
    minimumWidth: content.minimumSize.width
    minimumHeight: content.minimumSize.height
    visible: true
    title: content.title
    color: Theme.windowBackground

    ContentView {
        id: content
        anchors.fill: parent
        context: window.context
        localModelDirectory: window.localModelDirectory
        modelRepository: window.modelRepository
        servePort: window.servePort
        onQuitRequested: Qt.quit()
    }

    // Ctrl+Q quits (one sequence only: the same keys listed twice would make the shortcut
    // ambiguous, and an ambiguous shortcut does not fire).
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: Qt.quit()
    }
}
