/*
 * Takes a server address, model and key from the dialog to the ModelManager and, once the manager
 * has accepted them, to the saved settings and the secret store. A model list is fetched on a pool
 * thread and comes back through a future watcher, so the members stay with this object's own
 * thread. Using a server needs no fetch before it, since the server object is built from the
 * strings passed in. Both paths report failure through the same error text.
 */
#include "app/ServerSetup.h"

#include "remote/Endpoint.h"
#include "remote/RemoteError.h"
#include "remote/SecretStore.h"
#include "session/ModelManager.h"
#include "session/RemoteModel.h"
#include "session/RemoteSettings.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace {

struct Fetched {
    QStringList models;
    QString error;
};

}  // namespace

ServerSetup::ServerSetup(QObject* parent)
    : QObject(parent)
{ }

ServerSetup::~ServerSetup() = default;

void ServerSetup::setManager(ModelManager* manager)
{
    if (m_manager == manager)
        return;
    m_manager = manager;
    Q_EMIT managerChanged();
}

QString ServerSetup::savedAddress() const
{
    return RemoteSettings::load().address;
}

QString ServerSetup::savedModel() const
{
    return RemoteSettings::load().model;
}

bool ServerSetup::secretStoreAvailable() const
{
    // Holds -1 until the first call and 0 or 1 from then on, so the store is asked once per object
    // and the answer stays constant, as the property declares.
    if (m_secretStore < 0)
        m_secretStore = remote::SecretStore::available() ? 1 : 0;
    return m_secretStore == 1;
}

bool ServerSetup::noticeNeeded() const
{
    return !RemoteSettings::noticeShown();
}

QString ServerSetup::hostOf(const QString& address) const
{
    try {
        return QString::fromStdString(remote::Endpoint::parse(address.toStdString()).displayHost());
    } catch (const remote::RemoteError&) {
        return {};
    }
}

bool ServerSetup::isEncrypted(const QString& address) const
{
    try {
        return remote::Endpoint::parse(address.toStdString()).encrypted();
    } catch (const remote::RemoteError&) {
        return false;
    }
}

void ServerSetup::fetchModels(const QString& address, const QString& key)
{
    // Numbers this fetch. If fetch 1 ends after fetch 2 has begun, it finds m_fetch at 2 and is
    // dropped, leaving the list, the error and the fetching flag to fetch 2.
    const quint64 fetch = ++m_fetch;
    m_fetching = true;
    Q_EMIT fetchingChanged();
    setError({});
    auto* watcher = new QFutureWatcher<Fetched>(this);
    connect(watcher, &QFutureWatcher<Fetched>::finished, this, [this, watcher, fetch] {
        watcher->deleteLater();
        if (fetch != m_fetch)
            return;
        const Fetched fetched = watcher->result();
        m_models = fetched.models;
        Q_EMIT modelsChanged();
        setError(fetched.error);
        // Cleared after the models and the error are set, so whoever reacts to fetchingChanged
        // reads the finished result.
        m_fetching = false;
        Q_EMIT fetchingChanged();
    });
    // Set after the connection, so a quick finish is not missed. The work holds copies of its
    // arguments and not this object, which may be destroyed while it runs.
    watcher->setFuture(QtConcurrent::run([address, key] {
        Fetched fetched;
        // Failures become text here, because an exception leaving the worker would be thrown again
        // by result() in the slot.
        try {
            fetched.models = RemoteModel::models(address, key);
            if (fetched.models.isEmpty())
                fetched.error = tr("The server offers no model.");
        } catch (const std::exception& error) {
            fetched.error = QString::fromUtf8(error.what());
        }
        return fetched;
    }));
}

bool ServerSetup::useServer(const QString& address, const QString& model, const QString& key)
{
    if (!m_manager)
        return false;
    if (model.trimmed().isEmpty()) {
        setError(tr("Choose one of the server's models."));
        return false;
    }
    std::shared_ptr<RemoteModel> server;
    try {
        server = std::make_shared<RemoteModel>(address.trimmed(), model.trimmed(), key);
    } catch (const remote::RemoteError& error) {
        setError(QString::fromUtf8(error.what()));
        return false;
    }
    // The manager decides before anything is saved: a refusal leaves the settings and the stored
    // key as they were.
    if (!m_manager->useServer(server)) {
        setError(tr("Wait until the reply has ended."));
        return false;
    }
    // Starts from defaults, not from the saved settings, so keyKept is not carried over from a
    // server chosen earlier.
    RemoteSettings settings;
    settings.address = address.trimmed();
    settings.model = model.trimmed();
    settings.inUse = true;
    const std::string apiBase = server->apiBase().toStdString();
    // The key is filed under the server's own API base, not the address as typed. An empty key
    // also removes one stored earlier for that base.
    if (key.isEmpty()) {
        remote::SecretStore::remove(apiBase);
    } else if (secretStoreAvailable()) {
        settings.keyKept = remote::SecretStore::store(apiBase, key.toStdString());
    }
    settings.save();
    setError({});
    return true;
}

void ServerSetup::useLocalModel()
{
    if (!m_manager || !m_manager->usingServer() || m_manager->isGenerating())
        return;
    // Loads first and changes only inUse, so the address and model remain for the dialog to start
    // from.
    RemoteSettings settings = RemoteSettings::load();
    settings.inUse = false;
    settings.save();
    m_manager->useLocalModel();
}

void ServerSetup::acknowledgeNotice()
{
    RemoteSettings::recordNoticeShown();
    Q_EMIT noticeNeededChanged();
}

void ServerSetup::setError(const QString& error)
{
    if (m_error == error)
        return;
    m_error = error;
    Q_EMIT errorChanged();
}
