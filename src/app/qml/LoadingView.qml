import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// The loading screen: a progress bar with the manager's label while the model is obtained
// (determinate), or a spinner before anything has started (indeterminate).
Item {
    id: root
    required property bool determinate
    required property real progress
    required property string label
    // A download runs that can be cancelled; the files fetched so far stay, to resume.
    property bool cancellable: false
    signal cancelRequested()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - 32)
        spacing: Theme.largeSpacing

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Loading Ondrel")
            font.pixelSize: Theme.title2Size
            font.bold: true
        }
        ProgressBar {
            objectName: "determinateProgress"
            visible: root.determinate
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 300
            Layout.maximumWidth: 300
            from: 0
            to: 1
            value: root.progress
        }
        Label {
            objectName: "progressLabel"
            visible: root.determinate
            Layout.alignment: Qt.AlignHCenter
            text: root.label
            textFormat: Text.PlainText
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
        }
        Label {
            objectName: "oneTimeNote"
            visible: root.determinate
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 380
            Layout.fillWidth: true
            Layout.topMargin: Theme.smallSpacing
            text: qsTr("This is a one-time download. After it finishes, Ondrel runs fully offline.")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.footnoteSize
            color: Theme.tertiaryText
        }
        Button {
            objectName: "cancelDownloadButton"
            visible: root.cancellable
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Cancel")
            onClicked: root.cancelRequested()
        }
        BusyIndicator {
            objectName: "spinner"
            visible: !root.determinate
            running: visible
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "preparingLabel"
            visible: !root.determinate
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Preparing model...")
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
        }
    }
}
