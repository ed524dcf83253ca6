/*
 * Starts and stops the API server to match two inputs, the port and the model's load state. A
 * change of either ends in update(), which compares what should run with m_server and acts on the
 * difference. The address and the error are outcomes of that step, signalled only when their value
 * changes.
 */
#include "app/LocalServer.h"

#include "server/ApiServer.h"
#include "session/ConversationStates.h"
#include "session/LoadState.h"
#include "session/ModelLoader.h"
#include "session/ModelManager.h"
#include "session/ReplyGenerator.h"

#include <QDebug>

#include <exception>

LocalServer::LocalServer(ModelManager* manager, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
{
    connect(m_manager, &ModelManager::loadStateChanged, this, &LocalServer::update);
}

// Defined here because the unique_ptr needs the complete ApiServer to delete it, and the header
// only declares that class.
LocalServer::~LocalServer() = default;

void LocalServer::setPort(int port)
{
    if (port == m_port)
        return;
    m_port = port;
    Q_EMIT portChanged();
    // update() leaves a running server alone, so the old one must go first for the new port to
    // take effect.
    m_server.reset();
    update();
}

void LocalServer::update()
{
    // it serves the local model only, never a server's
    const bool ready = m_manager->loadState().kind() == LoadState::Kind::Ready && m_manager->loader().container();
    if (!ready || m_port <= 0) {
        m_server.reset();
        setAddress({});
        return;
    }
    if (m_server)
        return;
    server::ServerOptions options;
    options.port = m_port;
    options.apiKey = qEnvironmentVariable("ONDREL_API_KEY").toStdString();
    const QString folder = m_manager->localModelDirectory();
    options.modelId = folder.isEmpty() ? m_manager->repositoryID().toStdString() : std::string();
    // the window's cache of read conversations, so that both stay within its one budget
    const std::shared_ptr<ConversationStates> states = m_manager->replies().conversationStates();
    // Points at the cache inside `states` but shares ownership of `states` itself, so the whole
    // object lives as long as the server holds this pointer.
    std::shared_ptr<ConversationStateCache> memory =
        states ? std::shared_ptr<ConversationStateCache>(states, &states->memory()) : nullptr;
    try {
        // Kept local until start() returns: if it throws, m_server stays null and the next
        // update() tries again.
        auto started = std::make_unique<server::ApiServer>(m_manager->loader().container(), options, memory);
        started->start();
        m_server = std::move(started);
        setError({});
        setAddress(QString::fromStdString(m_server->baseUrl()));
        qInfo().noquote() << "Serving" << QString::fromStdString(m_server->modelId()) << "at" << m_address;
    } catch (const std::exception& error) {
        setError(tr("The local server could not start: %1").arg(QString::fromLocal8Bit(error.what())));
        qWarning().noquote() << m_error;
    }
}

void LocalServer::setAddress(const QString& address)
{
    if (address == m_address)
        return;
    m_address = address;
    Q_EMIT addressChanged();
}

void LocalServer::setError(const QString& error)
{
    if (error == m_error)
        return;
    m_error = error;
    Q_EMIT errorChanged();
}
