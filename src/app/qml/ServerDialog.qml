import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ondrel

// Chooses where replies come from: a server the user runs (its address, one of the models it
// offers, an API key if it needs one), or the model on this computer. The first time a server
// is used, it first says what is sent to it; nothing is sent until the user agrees.
Dialog {
    id: root
    required property ModelManager manager
    // "server": the form; "notice": what is sent to a server, before its first use.
    property string page: "server"

    function openForm() {
        page = "server"
        addressField.text = setup.savedAddress
        modelBox.editText = setup.savedModel
        keyField.text = ""
        open()
    }
    function confirm() {
        if (setup.noticeNeeded)
            page = "notice"
        else
            apply()
    }
    function apply() {
        if (setup.useServer(addressField.text, modelBox.editText, keyField.text))
            close()
        else
            page = "server"
    }

    objectName: "serverDialog"
    title: page === "notice" ? qsTr("Conversations Are Sent to the Server") : qsTr("Use a Server")
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - Theme.dialogInset : 520, 520)
    modal: true
    closePolicy: Popup.CloseOnEscape
    onOpened: addressField.forceActiveFocus()

    ServerSetup {
        id: setup
        manager: root.manager
    }

    contentItem: StackLayout {
        currentIndex: root.page === "notice" ? 1 : 0

        ColumnLayout {
            spacing: 10
            Label {
                Layout.fillWidth: true
                text: qsTr("Replies can come from a larger model on a server you run, such as vLLM, llama.cpp or Ollama, that speaks the OpenAI chat API.")
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodySize
            }
            TextField {
                id: addressField
                objectName: "serverAddressField"
                Layout.fillWidth: true
                placeholderText: qsTr("https://gpu.example.org or http://192.168.1.20:8000")
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                Accessible.name: qsTr("Server address")
                onAccepted: root.fetch()
            }
            Label {
                objectName: "encryptionNote"
                Layout.fillWidth: true
                visible: addressField.text !== "" && setup.hostOf(addressField.text) !== ""
                         && !setup.isEncrypted(addressField.text)
                text: qsTr("Not encrypted: plain http:// is used, which is accepted only on this computer or your own network.")
                wrapMode: Text.Wrap
                font.pixelSize: Theme.footnoteSize
                color: Theme.warning
            }
            TextField {
                id: keyField
                objectName: "serverKeyField"
                Layout.fillWidth: true
                placeholderText: qsTr("API key (if the server needs one)")
                echoMode: TextInput.Password
                Accessible.name: qsTr("API key")
                onAccepted: root.fetch()
            }
            Label {
                objectName: "keyNote"
                Layout.fillWidth: true
                text: setup.secretStoreAvailable
                      ? qsTr("The key is kept in your desktop's keyring, never in Ondrel's files.")
                      : qsTr("No keyring is available: the key is used until Ondrel quits and is not saved.")
                wrapMode: Text.Wrap
                font.pixelSize: Theme.footnoteSize
                color: Theme.secondaryText
            }
            RowLayout {
                Layout.fillWidth: true
                ComboBox {
                    id: modelBox
                    objectName: "serverModelBox"
                    Layout.fillWidth: true
                    model: setup.models
                    // a server without a model list still takes a model typed here
                    editable: true
                    Accessible.name: qsTr("Model")
                }
                Button {
                    objectName: "fetchModelsButton"
                    text: setup.fetching ? qsTr("Asking…") : qsTr("Get Models")
                    enabled: !setup.fetching && addressField.text.trim() !== ""
                    onClicked: root.fetch()
                }
            }
            Label {
                objectName: "serverError"
                Layout.fillWidth: true
                visible: setup.error !== ""
                text: setup.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.footnoteSize
                color: Theme.destructive
            }
        }

        Label {
            objectName: "privacyNotice"
            text: qsTr("While a server is in use, each conversation you continue is sent to %1 with every message: all its messages, and the passages of its attached documents chosen for your question. Ondrel cannot say what the server keeps. The model on this computer sends nothing anywhere.")
                  .arg(setup.hostOf(addressField.text))
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.pixelSize: Theme.bodySize
        }
    }

    function fetch() {
        if (addressField.text.trim() !== "")
            setup.fetchModels(addressField.text, keyField.text)
    }

    footer: DialogButtonBox {
        Button {
            objectName: "useLocalModelButton"
            visible: root.page === "server" && root.manager.usingServer
            text: qsTr("Use the Model on This Computer")
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: {
                setup.useLocalModel()
                root.close()
            }
        }
        Button {
            objectName: "cancelServerButton"
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "useServerConfirm"
            text: root.page === "notice" ? qsTr("Send to This Server") : qsTr("Use This Server")
            enabled: root.page === "notice" || modelBox.editText.trim() !== ""
            // closes only once the server is in use
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: {
                if (root.page === "notice") {
                    setup.acknowledgeNotice()
                    root.apply()
                } else {
                    root.confirm()
                }
            }
        }
    }
}
