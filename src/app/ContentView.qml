import QtQuick
import QtQuick.Controls

ApplicationWindow {
    visible: true
    width: 900
    height: 600
    title: qsTr("Ondrel")

    Label {
        anchors.centerIn: parent
        text: qsTr("Ondrel is starting…")
    }
}
