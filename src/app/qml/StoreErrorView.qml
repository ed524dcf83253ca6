import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// Shown instead of the app when the conversation store could not be opened. The store file is
// left untouched, so the user's conversations are still there once the cause is fixed.
Item {
    id: root
    required property string message

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - 80)
        spacing: 14

        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "exclamationmark.triangle.fill"
            size: 40
            color: Theme.warning
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Couldn't open your conversations")
            font.pixelSize: Theme.title3Size
            font.bold: true
        }
        Label {
            objectName: "storeErrorMessage"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 460
            Layout.fillWidth: true
            text: root.message
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Theme.calloutSize
            color: Theme.secondaryText
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 460
            Layout.fillWidth: true
            text: qsTr("Ondrel has not changed the file. Quit Ondrel, fix the problem above, and start it again.")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.footnoteSize
            color: Theme.tertiaryText
        }
    }
}
