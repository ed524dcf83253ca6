#pragma once

#include "session/ModelRuntime.h"

#include <QFuture>
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>

#include "llm/generation/GenerateParameters.h"

namespace remote {
class ChatClient;
}

// A model on an OpenAI-compatible server the user runs, used in place of the local model: the
// same prompt (PromptBuilder) is sent as a chat request and its reply streamed back.
//
// The prompt's turns become the request's messages one for one: the system prompt, the
// document passages as a second system message exactly where the local prompt has them, then
// each message of the conversation. The server's chat template then renders what the local
// model reads (for a Llama 3 model, the same text), and a server whose template joins or
// refuses a second system message still gets every passage in the system's words.
//
// The API key lives here, in memory, for the session; the settings hold the address and the
// model only (RemoteSettings) and the desktop's secret store the key (remote::SecretStore).
class RemoteModel {
public:
    // Throws remote::RemoteError for an address that is not accepted (remote::Endpoint).
    RemoteModel(const QString& address, const QString& modelName, const QString& apiKey);
    ~RemoteModel();

    QString modelName() const { return m_modelName; }
    // The API's root as it is used ("https://host/v1").
    QString apiBase() const;
    QString displayHost() const;
    bool encrypted() const;
    bool hasKey() const { return !m_apiKey.isEmpty(); }
    QString apiKey() const { return m_apiKey; }

    // A reply that sends nothing for this long ends with an error (2 minutes by default).
    void setSilenceLimit(std::chrono::milliseconds limit);

    // The request's messages for a prompt written by PromptBuilder (its turns, in order).
    static QJsonArray messages(const QString& prompt);

    // Streams the reply to `prompt` on a thread of its own and returns at once; the future is
    // fulfilled there with what the reply cost or with a readable exception. onText is called
    // on that thread with the text so far; answering false, or *cancel turning true, closes the
    // connection at once and ends the reply as stopped with the text so far.
    QFuture<ReplyStatistics> generate(const QString& prompt, int maxTokens, const llm::GenerateParameters& sampling,
                                      ModelRuntime::TextCallback onText,
                                      std::shared_ptr<const std::atomic<bool>> cancel) const;

    // The models the server offers (blocks; throws remote::RemoteError).
    static QStringList models(const QString& address, const QString& apiKey);

private:
    QString m_modelName;
    QString m_apiKey;
    std::shared_ptr<remote::ChatClient> m_client;
};
