/*
 * Joins the loader, the reply generator and the read-ahead into one object and decides where
 * replies come from. start() settles consent, then loadModel() hands the loader a location built
 * from the current folder, repository and encoder choice, so those have to be set beforehand. The
 * loader's and generator's signals are relayed to the manager's own listeners. The remote model
 * held by the reply generator is the one record that a server is in use: usingServer() and the
 * server properties read it, and useServer() and useLocalModel() switch it while no reply runs.
 */
#include "session/ModelManager.h"

#include "session/DocumentContext.h"
#include "session/ModelLoader.h"
#include "session/ModelRuntime.h"
#include "session/PromptBuilder.h"
#include "session/RemoteModel.h"
#include "session/RemoteSettings.h"
#include "session/ReplyGenerator.h"
#include "session/TypingReadAhead.h"

#include "remote/RemoteError.h"
#include "remote/SecretStore.h"

#include "hub/RepoFolder.h"
#include "documents/EmbeddingService.h"

#include <QSettings>
#include <QStandardPaths>

const QString& ModelManager::systemPrompt = PromptBuilder::systemPrompt;
// Stored consent is found under this exact text; with another key, users who had agreed would be
// asked again.
const QString ModelManager::consentDefaultsKey = QStringLiteral("ModelDownloadConsented_v1");
const QString ModelManager::defaultRepositoryID = QStringLiteral("mlx-community/Llama-3.2-3B-Instruct-4bit");
// This names a branch and not a fixed commit, so the files behind it can change between downloads.
const QString ModelManager::modelRevision = QStringLiteral("main");
const QStringList ModelManager::modelFilePatterns = {QStringLiteral("*.safetensors"), QStringLiteral("*.json")};
const QString ModelManager::encoderRepositoryID = QStringLiteral("sentence-transformers/all-MiniLM-L6-v2");
// What the encoder reads, as the repository lays it out; not its other exports (ONNX, OpenVINO).
const QStringList ModelManager::encoderFilePatterns = {
    QStringLiteral("modules.json"),         QStringLiteral("config.json"),
    QStringLiteral("sentence_bert_config.json"), QStringLiteral("config_sentence_transformers.json"),
    QStringLiteral("1_Pooling/config.json"), QStringLiteral("tokenizer.json"),
    QStringLiteral("tokenizer_config.json"), QStringLiteral("special_tokens_map.json"),
    QStringLiteral("model.safetensors")};

// The read-ahead is built from the loader and the reply generator, so both members have to stay
// declared before it in the class.
ModelManager::ModelManager(QObject* parent)
    : QObject(parent)
    , m_loader(new ModelLoader(this))
    , m_replies(new ReplyGenerator(this))
    , m_readAhead(new TypingReadAhead(*m_loader, *m_replies, this))
{
    ModelRuntime::computeThreads();  // the encoder's too, from its first load on
    // Connected ahead of the relay below, because Qt calls slots in the order of their connection:
    // consent is already withdrawn when listeners hear that a cancelled attempt has ended.
    connect(m_loader, &ModelLoader::stateChanged, this, &ModelManager::onLoaderStateChanged);
    connect(m_loader, &ModelLoader::stateChanged, this, &ModelManager::loadStateChanged);
    connect(m_loader, &ModelLoader::downloadSizeChanged, this, &ModelManager::downloadSizeChanged);
    connect(m_replies, &ReplyGenerator::isGeneratingChanged, this, &ModelManager::isGeneratingChanged);
    connect(m_replies, &ReplyGenerator::streamingTextChanged, this, &ModelManager::streamingTextChanged);
    connect(m_replies, &ReplyGenerator::streamingMessageIDChanged, this, &ModelManager::streamingMessageIDChanged);
    connect(m_replies, &ReplyGenerator::streamingConversationIDChanged, this,
            &ModelManager::streamingConversationIDChanged);
}

ModelManager::~ModelManager()
{
    // before the loader lets the model go, which waits for the job that runs
    m_readAhead->cancel();
}

LoadState ModelManager::loadState() const
{
    return m_loader->state();
}

bool ModelManager::isGenerating() const
{
    return m_replies->isGenerating();
}

QString ModelManager::streamingText() const
{
    return m_replies->streamingText();
}

QUuid ModelManager::streamingMessageID() const
{
    return m_replies->streamingMessageID();
}

QUuid ModelManager::streamingConversationID() const
{
    return m_replies->streamingConversationID();
}

bool ModelManager::canSend() const
{
    return isModelLoaded() && !isGenerating();
}

bool ModelManager::isModelLoaded() const
{
    // The container is asked and not the load state, since useServer() sets that state to ready
    // without a local model.
    return m_loader->container() != nullptr || usingServer();
}

bool ModelManager::usingServer() const
{
    return m_replies->remoteModel() != nullptr;
}

std::shared_ptr<const RemoteModel> ModelManager::remoteModel() const
{
    return m_replies->remoteModel();
}

QString ModelManager::serverHost() const
{
    return usingServer() ? remoteModel()->displayHost() : QString();
}

QString ModelManager::serverModel() const
{
    return usingServer() ? remoteModel()->modelName() : QString();
}

bool ModelManager::serverEncrypted() const
{
    return !usingServer() || remoteModel()->encrypted();
}

QString ModelManager::sourceDescription() const
{
    if (usingServer()) {
        const QString server = tr("Server %1 (%2)").arg(serverHost(), serverModel());
        return serverEncrypted() ? server : tr("%1, not encrypted").arg(server);
    }
    const QString folder = m_localModelDirectory.isEmpty() ? m_repositoryID : m_localModelDirectory;
    // The last non-empty part of the path or id: "owner/name" gives "name", and a folder written
    // as "/data/llama/" still gives "llama".
    return folder.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
}

bool ModelManager::useServer(std::shared_ptr<const RemoteModel> model)
{
    if (!model || isGenerating())
        return false;
    m_replies->setRemoteModel(std::move(model));
    Q_EMIT sourceChanged();
    // The check avoids a second state signal when a local model, or an earlier server, has already
    // made the state ready.
    if (!m_loader->state().isReady())
        m_loader->setState(LoadState::ready());
    return true;
}

QCoro::Task<> ModelManager::useLocalModel()
{
    if (!usingServer() || isGenerating())
        co_return;
    m_replies->setRemoteModel(nullptr);
    Q_EMIT sourceChanged();
    // A local model loaded before the switch to the server is still held, so it can answer again
    // at once and the state stays ready.
    if (m_loader->container())
        co_return;
    // The ready state stood for the server alone. It is taken back before start() moves on to
    // awaiting consent or loading.
    m_loader->setState(LoadState::notLoaded());
    QCoro::Task<> starting = start();
    co_await starting;
}

bool ModelManager::restoreSavedServer()
{
    const RemoteSettings saved = RemoteSettings::load();
    // A model folder set for this run takes precedence over the saved server.
    if (!saved.inUse || !m_localModelDirectory.isEmpty())
        return false;
    try {
        QString key;
        // Built without a key first, because the key is looked up under the apiBase() this object
        // derives from the saved address. If no key is found, the same object goes into use.
        auto probe = std::make_shared<RemoteModel>(saved.address, saved.model, QString());
        if (saved.keyKept)
            key = QString::fromStdString(remote::SecretStore::lookup(probe->apiBase().toStdString()).value_or(""));
        return useServer(key.isEmpty() ? probe : std::make_shared<RemoteModel>(saved.address, saved.model, key));
    } catch (const remote::RemoteError&) {
        return false;
    }
}

bool ModelManager::consentGiven() const
{
    return QSettings().value(consentDefaultsKey, false).toBool();
}

void ModelManager::recordConsent()
{
    QSettings settings;
    settings.setValue(consentDefaultsKey, true);
    // Writes the consent out now instead of leaving it to Qt's delayed save, so it isn't lost if
    // the program ends abruptly.
    settings.sync();
    Q_EMIT consentGivenChanged();
}

bool ModelManager::cancelDownload()
{
    if (!m_loader->cancel())
        return false;
    // The consent itself stays for now, as the worker may still be running or may even finish the
    // load. onLoaderStateChanged() decides when the attempt ends.
    m_withdrawConsent = true;
    return true;
}

void ModelManager::onLoaderStateChanged()
{
    // A cancel withdraws the consent once the attempt has stopped; a download that ended before
    // the cancel reached it keeps its consent.
    if (!m_withdrawConsent || m_loader->state().isLoading())
        return;
    // Cleared at the first state that isn't loading, whatever it is. After a cancel,
    // "Cancelling..." is passed over as loading; awaitingConsent then removes the consent, while
    // ready keeps it. A later awaitingConsent set by start() finds the flag down and removes
    // nothing.
    m_withdrawConsent = false;
    if (m_loader->state().kind() != LoadState::Kind::AwaitingConsent)
        return;
    QSettings settings;
    settings.remove(consentDefaultsKey);
    settings.sync();
    Q_EMIT consentGivenChanged();
}

double ModelManager::downloadSize() const
{
    return m_loader->downloadSize();
}

double ModelManager::downloadedBytes() const
{
    return m_loader->downloadedBytes();
}

void ModelManager::setLocalModelDirectory(const QString& directory)
{
    m_localModelDirectory = directory;
}

void ModelManager::setRepositoryID(const QString& repositoryID)
{
    m_repositoryID = repositoryID;
}

QString ModelManager::repositoryFromEnvironment()
{
    const QString chosen = qEnvironmentVariable("ONDREL_MODEL_REPO");
    // A variable that is set but empty counts as not set.
    return chosen.isEmpty() ? defaultRepositoryID : chosen;
}

bool ModelManager::isValidRepositoryID(const QString& repositoryID)
{
    return hub::RepoFolder::isValidRepoID(repositoryID.toStdString());
}

QString ModelManager::modelsRoot()
{
    // Qt derives the cache folder from the application's and organisation's names, so these have
    // to be set before the first call.
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/models");
}

QString ModelManager::modelDirectory() const
{
    // The loader is given modelsRoot() as its destination and adds owner and name itself, so this
    // path has to follow the same layout.
    return modelsRoot() + QLatin1Char('/') + m_repositoryID;
}

QString ModelManager::encoderDirectory()
{
    return modelsRoot() + QLatin1Char('/') + encoderRepositoryID;
}

namespace {

// An encoder folder was given (option or environment): the hub's is then not downloaded.
bool encoderGiven = false;

}  // namespace

QString ModelManager::useEncoder(const QString& directory)
{
    QString folder = directory;
    if (folder.isEmpty())
        folder = qEnvironmentVariable("ONDREL_EMBEDDING_MODEL_DIR");
    // Has to be worked out before the fallback below fills in the folder; afterwards it would be
    // true in every case and loadModel() would leave the encoder out of the download. The flag is
    // shared by all managers in the process.
    encoderGiven = !folder.isEmpty();
    if (folder.isEmpty())
        folder = encoderDirectory();
    EmbeddingService::setEncoderDirectory(folder);
    return folder;
}

QCoro::Task<> ModelManager::start()
{
    // A local folder needs no download and so skips the consent question.
    if (m_localModelDirectory.isEmpty() && !consentGiven()) {
        m_loader->setState(LoadState::awaitingConsent());
        co_return;
    }
    // Awaited objects are named: GCC 12 destroys the temporaries of a
    // co_await expression twice.
    QCoro::Task<> load = loadModel();
    co_await load;
}

QCoro::Task<> ModelManager::loadModel()
{
    // The location is copied into the attempt, so later changes to the folder or repository don't
    // affect a load in progress. An empty encoder id tells the loader to fetch the model alone.
    // Consent is not checked here, but in start().
    return m_loader->load({m_localModelDirectory, m_repositoryID, modelRevision, modelFilePatterns, modelsRoot(),
                           encoderGiven ? QString() : encoderRepositoryID, encoderFilePatterns, encoderDownloadBytes});
}

QCoro::Task<> ModelManager::send(QString text, Conversation* conversation, StoreContext* storeContext)
{
    // The container is null when a server is in use and no local model has been loaded; the reply
    // generator already holds the remote model.
    return m_replies->send(m_loader->container(), std::move(text), conversation, storeContext);
}

QCoro::Task<> ModelManager::regenerate(Conversation* conversation, StoreContext* storeContext)
{
    return m_replies->regenerate(m_loader->container(), conversation, storeContext);
}

void ModelManager::typedTextChanged(Conversation* conversation, const QString& text)
{
    m_readAhead->textChanged(conversation, text);
}

QString ModelManager::buildPrompt(Conversation* conversation, const QString& question,
                                  QList<DocumentChunk*>* sources) const
{
    // This call and the two below pass on nothing of the manager's own, neither the loaded model
    // nor the server.
    return PromptBuilder::build(conversation, question, sources);
}

QString ModelManager::buildDocumentContext(const QString& question, Conversation* conversation,
                                           QList<DocumentChunk*>* sources) const
{
    return DocumentContext::build(question, conversation, sources);
}

QList<DocumentChunk*> ModelManager::rankChunks(const QString& question, const QList<DocumentChunk*>& candidates,
                                               int limit) const
{
    return DocumentContext::rankChunks(question, candidates, limit);
}
