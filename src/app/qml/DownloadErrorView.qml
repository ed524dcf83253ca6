import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// The download-error screen: what happened in plain words, the failure's own text one click away
// ("Details"), and a way to try again.
Item {
    id: root
    required property string message
    property string details
    signal tryAgain()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - Theme.screenInset)
        spacing: 14

        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "exclamationmark.triangle.fill"
            size: 40
            color: Theme.warning
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Couldn't download the model")
            font.pixelSize: Theme.title3Size
            font.bold: true
        }
        Label {
            objectName: "errorMessage"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Theme.statusColumnWidth
            Layout.fillWidth: true
            text: root.message
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
        }
        Button {
            id: detailsButton
            objectName: "errorDetailsButton"
            Layout.alignment: Qt.AlignHCenter
            visible: root.details !== "" && root.details !== root.message
            checkable: true
            flat: true
            text: checked ? qsTr("Hide Details") : qsTr("Details")
            font.pixelSize: Theme.footnoteSize
        }
        TextArea {
            objectName: "errorDetails"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Theme.statusColumnWidth
            Layout.fillWidth: true
            visible: detailsButton.visible && detailsButton.checked
            text: root.details
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: Theme.footnoteSize
            color: Theme.secondaryText
            Accessible.name: qsTr("Error details")
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Theme.statusColumnWidth
            Layout.fillWidth: true
            text: qsTr("Ondrel needs an internet connection on first launch to download the AI model. After this one download, Ondrel runs fully offline.")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.footnoteSize
            color: Theme.tertiaryText
        }
        ProminentButton {
            id: mainButton
            objectName: "tryAgainButton"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Try Again")
            large: true
            onClicked: root.tryAgain()
        }
    }

    // The screen's one action has the keyboard focus: Space presses it.
    Component.onCompleted: mainButton.forceActiveFocus()
}
