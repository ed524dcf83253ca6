#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class ModelManager;

// The logic of the dialog that chooses where replies come from: a server the user runs
// (address, one of the models it offers, an API key if it needs one) or the model on this
// computer. The key goes to the desktop's secret store when there is one, and is otherwise
// used for the session only; the settings keep the address and model alone (RemoteSettings).
// The first time a server is used, the dialog first shows what is sent to it
// (noticeNeeded) and the user agrees to it (acknowledgeNotice).
//
// Lives on the GUI thread; the list of models is fetched off it.
class ServerSetup : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("session/ModelManager.h")
    Q_PROPERTY(ModelManager* manager READ manager WRITE setManager NOTIFY managerChanged)
    // The server last chosen, as saved: the dialog starts from it.
    Q_PROPERTY(QString savedAddress READ savedAddress CONSTANT)
    Q_PROPERTY(QString savedModel READ savedModel CONSTANT)
    // The models of the latest fetch, in the server's order.
    Q_PROPERTY(QStringList models READ models NOTIFY modelsChanged)
    Q_PROPERTY(bool fetching READ fetching NOTIFY fetchingChanged)
    // Why the latest fetch or use failed; empty otherwise.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    // Whether the desktop's secret store answers (else a key is used for the session only).
    Q_PROPERTY(bool secretStoreAvailable READ secretStoreAvailable CONSTANT)
    Q_PROPERTY(bool noticeNeeded READ noticeNeeded NOTIFY noticeNeededChanged)

public:
    explicit ServerSetup(QObject* parent = nullptr);
    ~ServerSetup() override;

    ModelManager* manager() const { return m_manager; }
    void setManager(ModelManager* manager);
    QString savedAddress() const;
    QString savedModel() const;
    QStringList models() const { return m_models; }
    bool fetching() const { return m_fetching; }
    QString error() const { return m_error; }
    bool secretStoreAvailable() const;
    bool noticeNeeded() const;

    // The host of `address` as the window shows it, and whether it is reached over https; empty
    // and false for an address that is not accepted.
    Q_INVOKABLE QString hostOf(const QString& address) const;
    Q_INVOKABLE bool isEncrypted(const QString& address) const;
    // Asks the server at `address` for its models (GET /v1/models) with `key`.
    Q_INVOKABLE void fetchModels(const QString& address, const QString& key);
    // Replies come from `model` at `address` from now on; the key is kept in the secret store
    // (or for the session only) and the choice saved. False (error says why) when it cannot be.
    Q_INVOKABLE bool useServer(const QString& address, const QString& model, const QString& key);
    // Replies come from the model on this computer again (loaded, or asked consent for, first).
    Q_INVOKABLE void useLocalModel();
    // The user has read what is sent to a server; not shown again.
    Q_INVOKABLE void acknowledgeNotice();

Q_SIGNALS:
    void managerChanged();
    void modelsChanged();
    void fetchingChanged();
    void errorChanged();
    void noticeNeededChanged();

private:
    void setError(const QString& error);

    QPointer<ModelManager> m_manager;
    QStringList m_models;
    bool m_fetching = false;
    QString m_error;
    quint64 m_fetch = 0;
    mutable int m_secretStore = -1;  // unknown until asked
};
