#include "session/ModelManager.h"

#include "session/ConversationStates.h"
#include "session/DocumentContext.h"
#include "session/MessageText.h"
#include "session/ModelRuntime.h"
#include "session/PostedEvents.h"
#include "session/PromptBuilder.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ModelContext.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>
#include <exception>

const QString ModelManager::systemPrompt = QStringLiteral(
    "You are a helpful, concise assistant running privately on the user's computer. Keep answers clear and to the "
    "point.");
const QString ModelManager::consentDefaultsKey = QStringLiteral("ModelDownloadConsented_v1");
const QString ModelManager::modelRepositoryId = QStringLiteral("mlx-community/Llama-3.2-3B-Instruct-4bit");
const QString ModelManager::modelRevision = QStringLiteral("main");
const QStringList ModelManager::modelFilePatterns = {QStringLiteral("*.safetensors"), QStringLiteral("*.json")};

namespace {

struct LoadOutcome {
    std::shared_ptr<llm::ModelContainer> container;
    QString error;
};

struct ReplyOutcome {
    bool failed = false;
    QString error;
    ReplyStatistics statistics;
};

QString describe(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

ModelManager::ModelManager(QObject* parent)
    : QObject(parent)
    , m_states(std::make_shared<ConversationStates>())
{
}

ModelManager::~ModelManager()
{
    // A reply still running stores nothing more; its placeholder stays as saved. The runtime
    // stops within one layer's time, so quitting never waits for a long prompt to be read.
    if (m_abandonReply)
        m_abandonReply->store(true);
    m_abandonLoad->store(true);
}

bool ModelManager::consentGiven() const
{
    return QSettings().value(consentDefaultsKey, false).toBool();
}

void ModelManager::recordConsent()
{
    QSettings settings;
    settings.setValue(consentDefaultsKey, true);
    settings.sync();
    Q_EMIT consentGivenChanged();
}

void ModelManager::setLocalModelDirectory(const QString& directory)
{
    m_localModelDirectory = directory;
}

QString ModelManager::modelsRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/models");
}

QString ModelManager::modelDirectory()
{
    return modelsRoot() + QLatin1Char('/') + modelRepositoryId;
}

QString ModelManager::downloadLabel(double completedBytes, double totalBytes)
{
    const double completedMB = completedBytes / 1'000'000.0;
    const double totalMB = totalBytes / 1'000'000.0;
    if (totalMB > 0) {
        // C printf rounding (an exact half goes to even), which QString::asprintf does not follow.
        char label[96];
        std::snprintf(label, sizeof label, "Downloading: %.0f / %.0f MB", completedMB, totalMB);
        return QString::fromLatin1(label);
    }
    return tr("Downloading...");
}

LoadProgressReporter ModelManager::progressReporter()
{
    return LoadProgressReporter(this, m_attempt);
}

QCoro::Task<> ModelManager::start()
{
    if (m_localModelDirectory.isEmpty() && !consentGiven()) {
        setLoadState(LoadState::awaitingConsent());
        co_return;
    }
    // Awaited objects are named: GCC 12 destroys the temporaries of a
    // co_await expression twice.
    QCoro::Task<> load = loadModel();
    co_await load;
}

QCoro::Task<> ModelManager::loadModel()
{
    if (m_container)
        co_return;
    QPointer<ModelManager> self(this);
    if (m_attemptRunning) {
        // One attempt at a time: two would fetch into the same files.
        auto finished = qCoro(this, &ModelManager::loadAttemptFinished);
        co_await finished;
        co_return;
    }

    m_attemptRunning = true;
    ++m_attempt;
    setLoadState(LoadState::loading(0.0, tr("Preparing...")));

    const LoadProgressReporter reporter = progressReporter();
    const QString localDirectory = m_localModelDirectory;
    const QString destination = modelsRoot();
    const std::shared_ptr<std::atomic<bool>> abandon = m_abandonLoad;
    QFuture<LoadOutcome> loading = QtConcurrent::run([=]() -> LoadOutcome {
        try {
            if (!localDirectory.isEmpty())
                return {ModelRuntime::loadFromFolder(localDirectory), {}};
            return {ModelRuntime::loadFromHub(modelRepositoryId, modelRevision, modelFilePatterns, destination,
                                              reporter, abandon.get()),
                    {}};
        } catch (const std::exception& error) {
            return {nullptr, describe(error)};
        }
    });
    const LoadOutcome outcome = co_await loading;
    if (!self)
        co_return;

    m_attemptRunning = false;
    if (outcome.container) {
        m_container = outcome.container;
        setLoadState(LoadState::ready());
    } else {
        setLoadState(LoadState::error(outcome.error));
    }
    Q_EMIT loadAttemptFinished();
}

QCoro::Task<> ModelManager::send(QString text, Conversation* conversation, ModelContext* modelContext)
{
    if (!m_container || m_isGenerating || !conversation)
        co_return;
    const QString trimmed = trimmedMessageText(text);
    if (trimmed.isEmpty())
        co_return;

    conversation->appendMessage(
        new ChatMessage(MessageRole::User, trimmed, QDateTime::currentDateTimeUtc(), conversation));
    qsizetype userMessages = 0;
    for (const ChatMessage* message : conversation->messages())
        userMessages += message->role() == MessageRole::User ? 1 : 0;
    if (userMessages == 1)
        conversation->setTitle(titleFromMessageText(trimmed));
    auto* placeholder = new ChatMessage(MessageRole::Assistant, QString(), QDateTime::currentDateTimeUtc(), conversation);
    conversation->appendMessage(placeholder);
    conversation->setUpdatedAt(QDateTime::currentDateTimeUtc());
    if (modelContext)
        modelContext->save();

    setGenerating(true);
    setStreamingMessageID(placeholder->id());
    setStreamingText(QString());

    // The reply keeps the passages its prompt holds; the save at its end stores them with its text.
    QList<DocumentChunk*> sources;
    const QString prompt = buildPrompt(conversation, trimmed, &sources);
    placeholder->setSources(sources);

    QPointer<ModelManager> self(this);
    QPointer<Conversation> conversationGuard(conversation);
    QPointer<ChatMessage> placeholderGuard(placeholder);
    QPointer<ModelContext> contextGuard(modelContext);
    const quint64 reply = ++m_reply;
    const int tokenLimit = m_replyTokenLimit;
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    m_abandonReply = abandon;
    const std::shared_ptr<llm::ModelContainer> container = m_container;
    const std::shared_ptr<ConversationStates> states = m_states;
    const QUuid conversationID = conversation->id();

    QFuture<ReplyOutcome> generating = QtConcurrent::run([=]() -> ReplyOutcome {
        const auto onText = [&](const QString& decoded, std::size_t tokenCount) {
            if (abandon->load())
                return false;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, reply, decoded] {
                    if (self)
                        self->applyStreamingText(reply, decoded);
                },
                Qt::QueuedConnection);
            return tokenCount <= static_cast<std::size_t>(tokenLimit);
        };
        try {
            return {false, {},
                    ModelRuntime::generate(container, prompt, onText, abandon.get(), states.get(), &conversationID)};
        } catch (const std::exception& error) {
            return {true, describe(error), {}};
        }
    });
    const ReplyOutcome outcome = co_await generating;
    // Let every streaming update posted before generation ended take effect first.
    const PostedEventsDelivered delivered;
    co_await delivered;
    if (!self)
        co_return;

    if (placeholderGuard)
        placeholderGuard->setText(outcome.failed ? QStringLiteral("Error: ") + outcome.error : m_streamingText);
    if (conversationGuard)
        conversationGuard->setUpdatedAt(QDateTime::currentDateTimeUtc());
    if (contextGuard)
        contextGuard->save();
    // after the save: the next reply of this conversation, even in a later run, reads only
    // what is new
    if (states && conversationGuard && !outcome.failed)
        m_persisting = ModelRuntime::persist(container, states, conversationID,
                                             PromptBuilder::build(systemPrompt, QString(),
                                                                  conversationGuard->sortedMessages()))
                           .share();
    m_lastReplyStatistics = outcome.statistics;
    m_abandonReply.reset();
    setStreamingMessageID(QUuid());
    setStreamingText(QString());
    setGenerating(false);
}

void ModelManager::setConversationStates(std::shared_ptr<ConversationStates> states)
{
    m_states = std::move(states);
}

void ModelManager::finishPendingWork()
{
    if (m_persisting.valid())
        m_persisting.wait();
}

void ModelManager::forgetConversation(const QUuid& conversationID)
{
    if (m_states)
        m_states->forget(conversationID);
}

void ModelManager::startAsync()
{
    start();
}

void ModelManager::loadModelAsync()
{
    loadModel();
}

void ModelManager::sendAsync(const QString& text, Conversation* conversation, ModelContext* modelContext)
{
    send(text, conversation, modelContext);
}

QString ModelManager::buildPrompt(Conversation* conversation, const QString& question,
                                  QList<DocumentChunk*>* sources) const
{
    QString context;
    if (!conversation->documents().isEmpty())
        context = buildDocumentContext(question, conversation, sources);
    return PromptBuilder::build(systemPrompt, context, conversation->sortedMessages());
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

void ModelManager::setLoadState(const LoadState& state)
{
    m_loadState = state;
    Q_EMIT loadStateChanged();
}

void ModelManager::setGenerating(bool generating)
{
    m_isGenerating = generating;
    Q_EMIT isGeneratingChanged();
}

void ModelManager::setStreamingText(const QString& text)
{
    m_streamingText = text;
    Q_EMIT streamingTextChanged();
}

void ModelManager::setStreamingMessageID(const QUuid& id)
{
    m_streamingMessageID = id;
    Q_EMIT streamingMessageIDChanged();
}

void ModelManager::applyProgress(quint64 attempt, double completedBytes, double totalBytes, double fraction)
{
    if (attempt != m_attempt || !m_attemptRunning || !m_loadState.isLoading())
        return;
    setLoadState(LoadState::loading(fraction, downloadLabel(completedBytes, totalBytes)));
}

void ModelManager::applyStreamingText(quint64 reply, const QString& text)
{
    if (reply != m_reply || !m_isGenerating)
        return;
    setStreamingText(text);
}
