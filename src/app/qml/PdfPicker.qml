import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Ondrel

// The attach button's file picker: the folders and PDFs (the extension in any letter case) of one
// folder. Several files are chosen with Ctrl+click or Shift+click (Space toggles the current row),
// a double click or Return opens a folder or attaches, and Ctrl+L takes a typed path. `picked`
// hands over the chosen files in list order; `folder` is where the picker is.
Popup {
    id: root
    property url folder: PickerPaths.home()
    signal picked(var urls)

    readonly property int chosenCount: selection.count

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - Theme.dialogInset : 640, 640)
    height: Math.min(parent ? parent.height - Theme.dialogInset : 460, 460)
    padding: Theme.wideSpacing

    onOpened: {
        selection.clear()
        list.currentIndex = -1
        list.forceActiveFocus()
    }
    onFolderChanged: {
        selection.reset()
        list.currentIndex = -1
        pathField.text = PickerPaths.path(folder)
    }

    function click(row, modifiers) {
        list.currentIndex = row
        selection.click(row, modifiers)
    }
    function openRow(row) {
        if (files.get(row, "fileIsDir"))
            folder = files.get(row, "fileUrl")
        else
            attach([files.get(row, "fileUrl")])
    }
    // Return in the list: attaches the chosen files, or opens the current row.
    function activateCurrent() {
        if (chosenCount > 0 || list.currentIndex < 0)
            attachChosen()
        else
            openRow(list.currentIndex)
    }
    function attachChosen() {
        const urls = selection.chosenUrls(list.currentIndex)
        if (urls.length > 0)
            attach(urls)
    }
    function attach(urls) {
        close()
        picked(urls)
    }
    function goTo(typed) {
        const url = PickerPaths.resolve(typed, folder)
        if (PickerPaths.isFolder(url)) {
            folder = url
            list.forceActiveFocus()
        } else if (PickerPaths.isFile(url)) {
            attach([url])
        }
    }

    FolderListModel {
        id: files
        folder: root.folder
        nameFilters: ["*.pdf"]
        caseSensitive: false
        showDirsFirst: true
        showDotAndDotDot: false
        sortCaseSensitive: false
    }
    PickerSelection {
        id: selection
        model: files
    }

    Shortcut {
        sequence: "Ctrl+L"
        enabled: root.opened
        onActivated: {
            pathField.forceActiveFocus()
            pathField.selectAll()
        }
    }

    contentItem: ColumnLayout {
        spacing: Theme.spacing

        Label {
            text: qsTr("Attach a PDF")
            font.pixelSize: Theme.headlineSize
            font.bold: true
        }
        RowLayout {
            spacing: Theme.compactSpacing
            SymbolButton {
                objectName: "pickerUpButton"
                symbol: "arrow.up"
                help: qsTr("Enclosing folder")
                onClicked: root.folder = PickerPaths.parentFolder(root.folder)
            }
            TextField {
                id: pathField
                objectName: "pickerPath"
                Layout.fillWidth: true
                text: PickerPaths.path(root.folder)
                font.pixelSize: Theme.bodySize
                onAccepted: root.goTo(text)
            }
        }
        Frame {
            Layout.fillWidth: true
            Layout.fillHeight: true
            padding: 1

            ListView {
                id: list
                objectName: "pickerList"
                anchors.fill: parent
                clip: true
                model: files
                boundsBehavior: Flickable.StopAtBounds
                keyNavigationEnabled: true
                ScrollBar.vertical: ScrollBar {}

                Keys.onSpacePressed: if (currentIndex >= 0) root.click(currentIndex, Qt.ControlModifier)
                Keys.onReturnPressed: root.activateCurrent()
                Keys.onEnterPressed: root.activateCurrent()
                Keys.onBackPressed: root.folder = PickerPaths.parentFolder(root.folder)

                delegate: Rectangle {
                    id: row
                    required property int index
                    required property string fileName
                    required property bool fileIsDir
                    readonly property bool chosen: selection.rows.indexOf(index) >= 0
                    objectName: "pickerRow:" + fileName
                    width: ListView.view.width
                    implicitHeight: rowLayout.implicitHeight + 8
                    color: chosen ? Theme.accent
                                  : ListView.isCurrentItem && list.activeFocus ? Theme.quaternaryFill : "transparent"

                    RowLayout {
                        id: rowLayout
                        anchors.fill: parent
                        anchors.leftMargin: Theme.spacing
                        anchors.rightMargin: Theme.spacing
                        spacing: Theme.spacing
                        Symbol {
                            name: row.fileIsDir ? "folder.fill" : "doc.text.fill"
                            color: row.chosen ? Theme.palette.highlightedText : Theme.secondaryText
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.fileName
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            color: row.chosen ? Theme.palette.highlightedText : Theme.text
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: mouse => {
                            list.forceActiveFocus()
                            root.click(row.index, mouse.modifiers)
                        }
                        onDoubleClicked: root.openRow(row.index)
                    }
                }
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: Theme.spacing
            Button {
                objectName: "pickerCancel"
                text: qsTr("Cancel")
                onClicked: root.close()
            }
            Button {
                objectName: "pickerAttach"
                text: root.chosenCount > 1 ? qsTr("Attach %1 Files").arg(root.chosenCount) : qsTr("Attach")
                enabled: root.chosenCount > 0
                highlighted: true
                onClicked: root.attachChosen()
            }
        }
    }
}
