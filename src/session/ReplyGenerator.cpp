/*
 * Carries a question from the store through the model and back into the store. send and regenerate
 * each leave an empty assistant message and hand it to streamReply, a coroutine that builds the
 * prompt, starts the local or the server's model and suspends until the job's future is done.
 * Meanwhile the model's thread leaves its newest text in a shared slot, and a queued call moves it
 * into m_streamingText on the GUI thread. The final text is taken from there, so the queued calls
 * must have run before it is stored. A flag shared with the job, m_cancelReply, is how stop and
 * the destructor reach it.
 */
#include "session/ReplyGenerator.h"

#include "session/ConversationStates.h"
#include "session/MessageText.h"
#include "session/PostedEvents.h"
#include "session/PromptBuilder.h"
#include "session/RemoteModel.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/StoreContext.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QPointer>

#include <exception>
#include <mutex>

ReplyGenerator::ReplyGenerator(QObject* parent)
    : QObject(parent)
    , m_states(std::make_shared<ConversationStates>())
{ }

ReplyGenerator::~ReplyGenerator()
{
    // Only raises the flag and does not wait. When streamReply resumes it finds its QPointer to
    // the generator null and returns before touching a member.
    if (m_cancelReply)
        m_cancelReply->store(true);
}

ChatMessage* ReplyGenerator::newestReply(const Conversation* conversation)
{
    const QList<ChatMessage*> messages = conversation ? conversation->sortedMessages() : QList<ChatMessage*>();
    return !messages.isEmpty() && messages.constLast()->role() == MessageRole::Assistant ? messages.constLast()
                                                                                         : nullptr;
}

void ReplyGenerator::stop()
{
    if (m_isGenerating && m_cancelReply)
        m_cancelReply->store(true);
}

QCoro::Task<> ReplyGenerator::send(std::shared_ptr<llm::ModelContainer> container, QString text,
                                   Conversation* conversation, StoreContext* storeContext)
{
    // Tested before anything is appended, so a refused send leaves the conversation as it was.
    if ((!container && !m_remote) || m_isGenerating || !conversation)
        co_return;
    const QString trimmed = trimmedMessageText(text);
    if (trimmed.isEmpty())
        co_return;

    conversation->appendMessage(
        new ChatMessage(MessageRole::User, trimmed, QDateTime::currentDateTimeUtc(), conversation));
    // Counted after the append: the first question gives 1 and names the conversation, a second
    // gives 2 and leaves the title alone.
    qsizetype userMessages = 0;
    for (const ChatMessage* message : conversation->messages())
        userMessages += message->role() == MessageRole::User ? 1 : 0;
    if (userMessages == 1)
        conversation->setTitle(titleFromMessageText(trimmed));
    auto* placeholder =
        new ChatMessage(MessageRole::Assistant, QString(), QDateTime::currentDateTimeUtc(), conversation);
    conversation->appendMessage(placeholder);
    // Awaited objects are named: GCC 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<> streaming = streamReply(std::move(container), conversation, placeholder, trimmed, storeContext);
    co_await streaming;
}

QCoro::Task<> ReplyGenerator::regenerate(std::shared_ptr<llm::ModelContainer> container, Conversation* conversation,
                                         StoreContext* storeContext)
{
    ChatMessage* reply = newestReply(conversation);
    // newestReply answers null for a null conversation too, so testing the reply covers both.
    if ((!container && !m_remote) || m_isGenerating || !reply)
        co_return;
    // The question it answered: the user's message before it.
    QString question;
    const QList<ChatMessage*> messages = conversation->sortedMessages();
    // The last message is the reply itself, so the search starts one before it: with user,
    // assistant, user, assistant it begins at index 2 and ends there. Without a user's message the
    // question stays null.
    for (qsizetype i = messages.size() - 2; i >= 0 && question.isNull(); --i)
        if (messages.at(i)->role() == MessageRole::User)
            question = messages.at(i)->text();

    reply->setText(QString());
    QCoro::Task<> streaming = streamReply(std::move(container), conversation, reply, question, storeContext);
    co_await streaming;
}

QCoro::Task<> ReplyGenerator::streamReply(std::shared_ptr<llm::ModelContainer> container, Conversation* conversation,
                                          ChatMessage* placeholder, QString question, StoreContext* storeContext)
{
    conversation->setUpdatedAt(QDateTime::currentDateTimeUtc());
    // Saved before the model starts, so the question and the empty reply are in the store even if
    // the reply never ends.
    if (storeContext)
        storeContext->save();
    setStreamingConversationID(conversation->id());
    // The signal is emitted inside this call, and TypingReadAhead answers it by cancelling its
    // read, before this reply's model job is started.
    setGenerating(true);
    setStreamingMessageID(placeholder->id());
    setStreamingText(QString());

    // The reply keeps the passages its prompt holds (a regenerated reply the new ones); the save
    // at its end stores them with its text.
    QList<DocumentChunk*> sources;
    const QString prompt = PromptBuilder::build(conversation, question, &sources);
    placeholder->setSources(sources);

    // The user may delete any of these while the coroutine is suspended. After the first co_await
    // only the guards are used, not the raw pointers.
    QPointer<ReplyGenerator> self(this);
    QPointer<Conversation> conversationGuard(conversation);
    QPointer<ChatMessage> placeholderGuard(placeholder);
    QPointer<StoreContext> contextGuard(storeContext);
    // Numbers this reply, so that applyStreamingText can tell its updates from those of an earlier
    // one.
    const quint64 reply = ++m_reply;
    const int tokenLimit = m_replyTokenLimit;
    // A new flag for each reply: one raised for an earlier reply cannot stop this one, and the
    // shared ownership keeps it valid for the model's thread after the generator is gone.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_cancelReply = cancel;
    const std::shared_ptr<ConversationStates> states = m_states;
    const QUuid conversationID = conversation->id();

    // The newest text of the reply, handed from the model's thread to the GUI thread. At most one
    // update waits in the GUI thread's queue at a time and it takes the newest text when it runs:
    // a model faster than the window draws never piles up updates that would go on showing after
    // a stop (and would each copy the whole text).
    struct NewestText {
        std::mutex mutex;
        QString text;
        bool posted = false;
    };
    const auto newest = std::make_shared<NewestText>();
    // Runs on the model's thread, inside its loop.
    const auto onText = [self, reply, tokenLimit, cancel, newest](const QString& decoded, std::size_t tokenCount) {
        if (cancel->load())
            return false;
        const std::lock_guard<std::mutex> lock(newest->mutex);
        // If three texts arrive before the GUI thread runs, the first posts the call and the other
        // two only replace the text, so the call shows the third.
        newest->text = decoded;
        if (!newest->posted) {
            newest->posted = true;
            // Posted to the application object, because the generator may be destroyed on the GUI
            // thread at this very moment. self is tested only inside the call, on the thread where
            // the generator lives.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, reply, newest] {
                    // The text is taken under the lock but applied after it is released, so slots
                    // that redraw do not hold up the model's thread.
                    QString text;
                    {
                        const std::lock_guard<std::mutex> taken(newest->mutex);
                        text = std::move(newest->text);
                        newest->posted = false;
                    }
                    if (self)
                        self->applyStreamingText(reply, text);
                },
                Qt::QueuedConnection);
        }
        // With a limit of 800, a count of 800 goes on and 801 ends the reply. The text has been
        // handed over by then, so it includes that last token.
        return tokenCount <= static_cast<std::size_t>(tokenLimit);
    };
    // This copy also decides the steps after the await, so a setRemoteModel call during the reply
    // cannot make them treat it as coming from the other source.
    const std::shared_ptr<const RemoteModel> remote = m_remote;
    // The server is asked for one token more than the limit, 801 for 800, which leaves room for
    // the count at which onText answers false.
    QFuture<ReplyStatistics> generating =
        remote ? remote->generate(prompt, tokenLimit + 1, m_sampling, onText, cancel)
               : ModelRuntime::generate(container, prompt, m_sampling, onText, cancel, states, conversationID);
    ReplyStatistics statistics;
    bool failed = false;
    QString error;
    // A failed job throws from the co_await. It is only noted here, since a catch block may not
    // contain a co_await and the steps below serve both outcomes.
    try {
        statistics = co_await generating;
    } catch (const std::exception& failure) {
        failed = true;
        error = QString::fromUtf8(failure.what());
    }
    // Let every streaming update posted before generation ended take effect first.
    const PostedEventsDelivered delivered;
    // An update still queued at this point would be missing from m_streamingText, and so from the
    // stored reply.
    co_await delivered;
    if (!self)
        co_return;

    // a server's reply that fails keeps what it had streamed
    const QString before = remote && !m_streamingText.isEmpty() ? m_streamingText + QStringLiteral("\n\n") : QString();
    // A server that fails after "Hello" leaves "Hello", a blank line and the error; a local
    // failure leaves the error alone.
    if (placeholderGuard)
        placeholderGuard->setText(failed ? before + QStringLiteral("Error: ") + error : m_streamingText);
    if (conversationGuard)
        conversationGuard->setUpdatedAt(QDateTime::currentDateTimeUtc());
    if (contextGuard)
        contextGuard->save();
    // after the save: the next reply of this conversation, even in a later run, reads only
    // what is new
    if (states && conversationGuard && !failed && !remote)
        m_persisting = ModelRuntime::persist(container, states, conversationID,
                                             PromptBuilder::build(PromptBuilder::systemPrompt, QString(),
                                                                  conversationGuard->sortedMessages()))
                           .share();
    // After a failure these are default values, not those of the reply before.
    m_lastReplyStatistics = statistics;
    m_cancelReply.reset();
    setStreamingMessageID(QUuid());
    setStreamingText(QString());
    setGenerating(false);
    setStreamingConversationID(QUuid());
}

void ReplyGenerator::setSampling(float temperature, std::optional<uint64_t> seed)
{
    m_sampling.temperature = temperature;
    m_sampling.seed = seed;
}

void ReplyGenerator::setConversationStates(std::shared_ptr<ConversationStates> states)
{
    m_states = std::move(states);
}

void ReplyGenerator::finishPendingWork()
{
    // Nothing has been assigned until a first local reply succeeds, and waiting on a shared_future
    // without a state is undefined.
    if (m_persisting.valid())
        m_persisting.wait();
}

void ReplyGenerator::forgetConversation(const QUuid& conversationID)
{
    if (m_states)
        m_states->forget(conversationID);
}

// This setter and the three after it write the field first and then emit, even for an equal value,
// so a slot reads the new state.
void ReplyGenerator::setGenerating(bool generating)
{
    m_isGenerating = generating;
    Q_EMIT isGeneratingChanged();
}

void ReplyGenerator::setStreamingText(const QString& text)
{
    m_streamingText = text;
    Q_EMIT streamingTextChanged();
}

void ReplyGenerator::setStreamingMessageID(const QUuid& id)
{
    m_streamingMessageID = id;
    Q_EMIT streamingMessageIDChanged();
}

void ReplyGenerator::setStreamingConversationID(const QUuid& id)
{
    m_streamingConversationID = id;
    Q_EMIT streamingConversationIDChanged();
}

void ReplyGenerator::applyStreamingText(quint64 reply, const QString& text)
{
    // Drops an update that runs late: one of reply 3 once reply 4 has begun, or one that arrives
    // while idle.
    if (reply != m_reply || !m_isGenerating)
        return;
    setStreamingText(text);
}
