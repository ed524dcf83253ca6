import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// The first-launch screen: asks for consent to the one-time model download.
Item {
    id: root
    // Records consent, then loads the model.
    signal downloadRequested()
    // Opens the choice of a server instead of the download.
    signal serverRequested()
    // Declines: the application quits, nothing downloaded.
    signal quitRequested()
    // The download's size in bytes as the hub's listing gives it, and how much of it is already on
    // disk (after a download was cancelled); 0 while unknown.
    property real downloadSize: 0
    property real downloadedBytes: 0

    // Decimal megabytes, with a decimal under 10 MB.
    function megabytes(bytes) {
        return (bytes / 1e6).toLocaleString(Qt.locale(), "f", bytes < 10e6 ? 1 : 0)
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - Theme.screenInset)
        spacing: 22

        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "brain.head.profile"
            size: 56
            color: Theme.accent
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Welcome to Ondrel")
            font.pixelSize: Theme.titleSize
            font.bold: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Theme.statusColumnWidth
            Layout.fillWidth: true
            text: qsTr("To run AI privately on your computer, Ondrel needs to download an open-source language model the first time you launch.")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.bodySize
            color: Theme.secondaryText
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Theme.statusColumnWidth
            Layout.fillWidth: true
            implicitWidth: features.implicitWidth + 2 * Theme.largeSpacing
            implicitHeight: features.implicitHeight + 2 * Theme.largeSpacing
            radius: Theme.boxRadius
            color: Theme.quaternaryFill

            ColumnLayout {
                id: features
                anchors.fill: parent
                anchors.margins: Theme.largeSpacing
                spacing: 10
                FeatureRow { symbol: "doc.text"; text: "Llama 3.2 3B (open source, 4-bit)" }
                FeatureRow {
                    objectName: "downloadSizeRow"
                    symbol: "square.and.arrow.down"
                    // Until the hub has been asked, the size of the default model and the sentence encoder.
                    text: root.downloadSize > 0
                          ? qsTr("Download size: %1 MB (~%2 GB)").arg(root.megabytes(root.downloadSize))
                                .arg((root.downloadSize / 1e9).toLocaleString(Qt.locale(), "f", 1))
                          : qsTr("Approximate download size: %1 MB (~2 GB)").arg(2091)
                }
                FeatureRow { symbol: "wifi.slash"; text: qsTr("Downloads once, then runs offline forever") }
                FeatureRow { symbol: "lock.shield"; text: qsTr("Nothing you type or attach is ever sent to a server") }
            }
        }
        Label {
            objectName: "resumeNote"
            visible: root.downloadedBytes > 0
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Theme.statusColumnWidth
            Layout.fillWidth: true
            text: qsTr("%1 of %2 MB are already downloaded: the download goes on from where it stopped.")
                  .arg(root.megabytes(root.downloadedBytes)).arg(root.megabytes(root.downloadSize))
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.wideSpacing
            Button {
                objectName: "firstLaunchQuitButton"
                // as tall as the download button beside it
                Layout.fillHeight: true
                text: qsTr("Quit")
                onClicked: root.quitRequested()
            }
            ProminentButton {
                id: mainButton
                objectName: "downloadButton"
                text: qsTr("Download Model (~2 GB)")
                large: true
                onClicked: root.downloadRequested()
            }
        }
        Button {
            objectName: "useServerButton"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Use a Server…")
            flat: true
            onClicked: root.serverRequested()
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Theme.statusColumnWidth
            Layout.fillWidth: true
            text: qsTr("An internet connection is required for this one-time download. You can quit Ondrel at any time with %1.")
                  .arg(Qt.platform.os === "osx" ? "⌘Q" : "Ctrl+Q")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.footnoteSize
            color: Theme.tertiaryText
        }
    }

    // The screen's one action has the keyboard focus: Space presses it.
    Component.onCompleted: mainButton.forceActiveFocus()
}
