/*
 * Gets replies from a chat server and reports them in the same form as the local runtime does. The
 * prompt arrives as finished Llama 3 text, is split back into role and content messages and goes
 * out as a JSON request from a thread pool kept for replies. The streamed text is passed to the
 * caller's callback on that pool's thread, and the future receives the statistics or the
 * exception.
 */
#include "session/RemoteModel.h"

#include "llm/chat/Llama3Turns.h"
#include "remote/ChatClient.h"
#include "remote/Endpoint.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QThreadPool>

#include <exception>

namespace {

// Replies to a server wait on the network, not on this machine: they get threads of their own
// rather than the shared pool's.
QThreadPool& replyThreads()
{
    static QThreadPool pool;
    // The pool is shared by all RemoteModel objects, so a ninth reply waits until one of the eight
    // running ends.
    pool.setMaxThreadCount(8);
    return pool;
}

remote::ChatOptions options(const QString& apiKey)
{
    remote::ChatOptions chat;
    chat.apiKey = apiKey.toStdString();
    return chat;
}

}  // namespace

RemoteModel::RemoteModel(const QString& address, const QString& modelName, const QString& apiKey)
    : m_modelName(modelName)
    , m_apiKey(apiKey)
    , m_client(std::make_shared<remote::ChatClient>(remote::Endpoint::parse(address.toStdString()), options(apiKey)))
{ }

RemoteModel::~RemoteModel() = default;

QString RemoteModel::apiBase() const
{
    return QString::fromStdString(m_client->endpoint().apiBase());
}

QString RemoteModel::displayHost() const
{
    return QString::fromStdString(m_client->endpoint().displayHost());
}

bool RemoteModel::encrypted() const
{
    return m_client->endpoint().encrypted();
}

// Makes a new client instead of changing the present one. A reply already running holds its own
// shared_ptr to the old client and keeps the old limit.
void RemoteModel::setSilenceLimit(std::chrono::milliseconds limit)
{
    remote::ChatOptions chat = options(m_apiKey);
    chat.silenceLimit = limit;
    m_client = std::make_shared<remote::ChatClient>(m_client->endpoint(), chat);
}

QJsonArray RemoteModel::messages(const QString& prompt)
{
    QJsonArray list;
    const std::string text = prompt.toStdString();
    const auto turns = llm::splitLlama3Prompt(text);
    // Text that cannot be split into turns is sent whole, as a single user message.
    if (!turns) {
        list.append(QJsonObject{{"role", "user"}, {"content", prompt}});
        return list;
    }
    for (const llm::ChatTurn& turn : *turns)
        list.append(QJsonObject{{"role", QString::fromStdString(turn.role)},
                                {"content", QString::fromStdString(turn.content)}});
    return list;
}

QFuture<ReplyStatistics> RemoteModel::generate(const QString& prompt, int maxTokens,
                                               const llm::GenerateParameters& sampling,
                                               ModelRuntime::TextCallback onText,
                                               std::shared_ptr<const std::atomic<bool>> cancel) const
{
    QJsonObject request{{"model", m_modelName}, {"messages", messages(prompt)}, {"max_tokens", maxTokens},
                        {"temperature", double(sampling.temperature)}};
    if (sampling.seed)
        request.insert("seed", qint64(*sampling.seed));
    // Passed to the job as text, because the client takes nlohmann's JSON type and not Qt's.
    const std::string body = QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
    // The promise hands a failure over as it was thrown, so that its text reaches the reply.
    auto promise = std::make_shared<QPromise<ReplyStatistics>>();
    QFuture<ReplyStatistics> future = promise->future();
    promise->start();
    // Captures the client and not `this`, so the RemoteModel may be destroyed while the reply is
    // streaming.
    replyThreads().start([promise, client = m_client, body, onText = std::move(onText), cancel = std::move(cancel)] {
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        Clock::time_point first = started;
        const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
        try {
            const remote::ChatClient::Reply reply = client->streamChat(
                nlohmann::json::parse(body),
                [&](const std::string& text, std::size_t pieces) {
                    // The first piece divides the two times: if it comes after 0.8 s and the reply
                    // ends at 3.0 s, promptSeconds is 0.8 and generateSeconds 2.2.
                    if (pieces == 1)
                        first = Clock::now();
                    return onText(QString::fromStdString(text), pieces);
                },
                cancel.get());
            ReplyStatistics statistics;
            // Streamed pieces are counted as the generated tokens; the prompt's token count stays
            // zero.
            statistics.generatedTokens = reply.pieces;
            statistics.stopped = reply.stopped;
            // Without a piece there is no first moment to measure from, and both times stay zero.
            if (reply.pieces > 0) {
                statistics.promptSeconds = seconds(first - started);
                statistics.generateSeconds = seconds(Clock::now() - first);
            }
            promise->addResult(statistics);
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// Needs no RemoteModel object: it uses a client of its own, asks on the calling thread and lets
// exceptions through to the caller.
QStringList RemoteModel::models(const QString& address, const QString& apiKey)
{
    const remote::ChatClient client(remote::Endpoint::parse(address.toStdString()), options(apiKey));
    QStringList ids;
    for (const std::string& id : client.models())
        ids.append(QString::fromStdString(id));
    return ids;
}
