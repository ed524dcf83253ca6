#pragma once

#include "session/ModelRuntime.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "llm/generation/GenerateParameters.h"

class ChatMessage;
class Conversation;
class ConversationStates;
class RemoteModel;
class StoreContext;

namespace llm {
class ModelContainer;
}

// Produces the assistant's replies. send stores the user's message and an empty assistant
// placeholder, streams the reply's text as the model generates it and writes the final text
// (or "Error: " and the failure) into the placeholder. regenerate streams a new reply into
// the conversation's newest reply the same way, and stop ends the running reply with the
// text it has so far, as the reply token limit does. What the model has read of a
// conversation is kept (ConversationStates) so that its next reply reads only what is new;
// the prompt itself is the same either way.
//
// The model works on its own thread; nothing waits for it on another one. Each token's text
// is posted to the GUI thread from the model's thread, and the reply is finished there when
// the model's job has fulfilled its future. Lives on the GUI thread; every property is read
// and written there.
class ReplyGenerator : public QObject {
    Q_OBJECT

public:
    // A reply stops once it holds more than this many tokens.
    static constexpr int replyTokenLimit = 800;

    explicit ReplyGenerator(QObject* parent = nullptr);
    // A reply still running stores nothing more; its placeholder stays as saved. The model
    // stops within one layer's time, so quitting never waits for a long prompt to be read.
    ~ReplyGenerator() override;

    bool isGenerating() const { return m_isGenerating; }
    QString streamingText() const { return m_streamingText; }
    // The placeholder message being filled; a null QUuid while idle.
    QUuid streamingMessageID() const { return m_streamingMessageID; }
    // The conversation whose reply runs; a null QUuid while idle. Set before isGenerating turns
    // true and cleared after it turns false, so that while generating it always names one.
    QUuid streamingConversationID() const { return m_streamingConversationID; }

    // With the model `container` (null: not loaded, nothing happens), or the server's model
    // while one is set (setRemoteModel).
    QCoro::Task<> send(std::shared_ptr<llm::ModelContainer> container, QString text, Conversation* conversation,
                       StoreContext* storeContext);
    // Clears the text of the conversation's newest reply and streams a new one into it, from
    // the prompt it was first asked with (the conversation up to the user's message before
    // it). Refused, storing nothing, without a model, while a reply runs, or when the
    // conversation's newest message is not a reply.
    QCoro::Task<> regenerate(std::shared_ptr<llm::ModelContainer> container, Conversation* conversation,
                             StoreContext* storeContext);
    // Stops the running reply within one token's time; it ends as a reply that reached the
    // token limit does: the text so far is stored. Nothing happens while idle.
    void stop();
    // The conversation's newest message when it is the assistant's; null otherwise.
    static ChatMessage* newestReply(const Conversation* conversation);

    // Replies come from this model on a server instead of the local one while it is set
    // (nullptr: the local model). A reply from a server that fails keeps the text it had and
    // ends with "Error: " and the failure. Takes effect from the next reply on.
    void setRemoteModel(std::shared_ptr<const RemoteModel> model) { m_remote = std::move(model); }
    const std::shared_ptr<const RemoteModel>& remoteModel() const { return m_remote; }

    // Where replies keep what the model has read of each conversation; nullptr: every
    // reply reads its whole prompt. By default in memory and in the user's cache directory.
    void setConversationStates(std::shared_ptr<ConversationStates> states);
    const std::shared_ptr<ConversationStates>& conversationStates() const { return m_states; }
    // Drops what the model has read of a conversation (it is being deleted).
    void forgetConversation(const QUuid& conversationID);
    // What the latest finished reply cost (set before isGenerating turns false).
    ReplyStatistics lastReplyStatistics() const { return m_lastReplyStatistics; }
    // Waits until what the latest reply has read is written to its file (blocks).
    void finishPendingWork();
    // Replies stop once they hold more than this many tokens (replyTokenLimit by default).
    void setReplyTokenLimit(int limit) { m_replyTokenLimit = limit; }
    // How replies are sampled: the app's temperature 0.6 and a seed from the clock by default;
    // the command line's checks ask for the most likely token (temperature 0) or a fixed seed.
    void setSampling(float temperature, std::optional<uint64_t> seed);
    // Whether replies are decoded with drafts from the conversation (on by default; the
    // reply is the same either way, only its speed differs).
    void setDrafts(bool on) { m_sampling.drafts = on; }

Q_SIGNALS:
    void isGeneratingChanged();
    void streamingTextChanged();
    void streamingMessageIDChanged();
    void streamingConversationIDChanged();

private:
    // From an empty `placeholder` of the conversation: saves the conversation, then streams
    // the reply to `question` and writes it into the placeholder.
    QCoro::Task<> streamReply(std::shared_ptr<llm::ModelContainer> container, Conversation* conversation,
                              ChatMessage* placeholder, QString question, StoreContext* storeContext);
    void setGenerating(bool generating);
    void setStreamingText(const QString& text);
    void setStreamingMessageID(const QUuid& id);
    void setStreamingConversationID(const QUuid& id);
    // Applies a streaming update of reply `reply`.
    void applyStreamingText(quint64 reply, const QString& text);

    bool m_isGenerating = false;
    QString m_streamingText;
    QUuid m_streamingMessageID;
    QUuid m_streamingConversationID;
    quint64 m_reply = 0;
    // Set to stop the running reply: by stop, or when the generator goes away (the reply
    // then stores nothing more).
    std::shared_ptr<std::atomic<bool>> m_cancelReply;
    std::shared_ptr<ConversationStates> m_states;
    std::shared_ptr<const RemoteModel> m_remote;
    ReplyStatistics m_lastReplyStatistics;
    std::shared_future<void> m_persisting;
    int m_replyTokenLimit = replyTokenLimit;
    llm::GenerateParameters m_sampling;
};
