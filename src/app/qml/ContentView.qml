import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// The root view: routes between the status screens and the conversation interface on the
// model's load state, and starts the model once when first shown.
Item {
    id: root
    required property StoreContext context
    property alias localModelDirectory: controller.localModelDirectory
    property alias modelRepository: controller.modelRepository
    // The port of the local server while the window is open; 0: none.
    property int servePort
    readonly property alias controller: controller
    // A screen's "Quit" was pressed; the window quits the application.
    signal quitRequested()

    // The smallest size the current content accepts; the window follows it. Every screen works
    // on a small laptop's screen: the status screens scroll when their text does not fit.
    readonly property size minimumSize: {
        switch (controller.screen) {
        case ContentController.Conversations: return Qt.size(640, 480)
        default: return Qt.size(600, 480)
        }
    }
    // The window title: the open conversation's title, then the application's name ("Trip —
    // Ondrel"), or the application's name alone.
    readonly property string title: {
        const shown = screenLoader.item && screenLoader.item.title !== undefined ? screenLoader.item.title.trim() : ""
        return shown !== "" ? qsTr("%1 \u2014 Ondrel").arg(shown) : qsTr("Ondrel")
    }

    implicitWidth: 960
    implicitHeight: 680

    ContentController {
        id: controller
        context: root.context
    }
    Binding {
        target: controller.server
        property: "port"
        value: root.servePort
    }

    // About a damaged store: open read-only, or set aside for a new one.
    Rectangle {
        id: storeNotice
        objectName: "storeNotice"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: controller.storeNotice !== "" && controller.screen === ContentController.Conversations
                 && !dismissed
        height: visible ? noticeRow.implicitHeight + 16 : 0
        color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.18)
        property bool dismissed: false

        RowLayout {
            id: noticeRow
            anchors.fill: parent
            anchors.margins: Theme.spacing
            spacing: Theme.spacing
            Label {
                objectName: "storeNoticeText"
                Layout.fillWidth: true
                text: controller.storeNotice
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.footnoteSize
            }
            SymbolButton {
                objectName: "dismissStoreNotice"
                // The read-only notice stays: it tells why nothing is saved.
                visible: !root.context.isReadOnly
                symbol: "xmark.circle.fill"
                help: qsTr("Dismiss")
                color: Theme.secondaryText
                onClicked: storeNotice.dismissed = true
            }
        }
    }

    Loader {
        id: screenLoader
        objectName: "screenLoader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: storeNotice.bottom
        anchors.bottom: parent.bottom
        sourceComponent: {
            switch (controller.screen) {
            case ContentController.FirstLaunch: return firstLaunch
            case ContentController.DownloadError: return downloadError
            case ContentController.Conversations: return conversations
            case ContentController.StoreError: return storeError
            default: return loading
            }
        }
    }

    Component {
        id: loading
        LoadingView {
            objectName: "loadingView"
            determinate: controller.manager.loadState.kind === LoadState.Loading
            progress: controller.manager.loadState.progress
            label: controller.manager.loadState.label
            cancellable: determinate && controller.localModelDirectory === ""
            onCancelRequested: controller.cancelDownload()
        }
    }
    Component {
        id: firstLaunch
        FirstLaunchView {
            objectName: "firstLaunchView"
            downloadSize: controller.manager.downloadSize
            downloadedBytes: controller.manager.downloadedBytes
            onDownloadRequested: controller.consentAndLoad()
            onServerRequested: serverDialog.openForm()
            onQuitRequested: root.quitRequested()
        }
    }
    Component {
        id: downloadError
        DownloadErrorView {
            objectName: "downloadErrorView"
            message: controller.manager.loadState.error
            details: controller.manager.loadState.errorDetails
            onTryAgain: controller.tryAgain()
        }
    }
    Component {
        id: storeError
        StoreErrorView {
            objectName: "storeErrorView"
            message: controller.storeError
            damaged: controller.storeDamaged
            onReadOnlyRequested: controller.openDamagedStoreReadOnly()
            onSetAsideRequested: controller.setDamagedStoreAside()
            folder: controller.storeFolder
            onQuitRequested: root.quitRequested()
        }
    }
    Component {
        id: conversations
        ConversationsView {
            objectName: "conversationsView"
            controller: root.controller
            onSourceRequested: serverDialog.openForm()
        }
    }

    ServerDialog {
        id: serverDialog
        manager: controller.manager
    }

    Component.onCompleted: controller.start()
}
