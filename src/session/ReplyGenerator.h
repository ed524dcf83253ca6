#pragma once

#include "session/ModelRuntime.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <atomic>
#include <future>
#include <memory>

class ChatMessage;
class Conversation;
class ConversationStates;
class ModelContext;

namespace llm {
class ModelContainer;
}

// Produces the assistant's replies. send stores the user's message and an empty assistant
// placeholder, streams the reply's text as the model generates it and writes the final text
// (or "Error: " and the failure) into the placeholder. What the model has read of a
// conversation is kept (ConversationStates) so that its next reply reads only what is new;
// the prompt itself is the same either way.
//
// The model works on its own thread; nothing waits for it on another one. Each token's text
// is posted to the GUI thread from the model's thread, and the reply is finished there when
// the model's job has fulfilled its future. Lives on the GUI thread; every property is read
// and written there.
class ReplyGenerator : public QObject
{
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

    // With the model `container` (null: not loaded, nothing happens).
    QCoro::Task<> send(std::shared_ptr<llm::ModelContainer> container, QString text, Conversation* conversation,
                       ModelContext* modelContext);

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

Q_SIGNALS:
    void isGeneratingChanged();
    void streamingTextChanged();
    void streamingMessageIDChanged();

private:
    void setGenerating(bool generating);
    void setStreamingText(const QString& text);
    void setStreamingMessageID(const QUuid& id);
    // Applies a streaming update of reply `reply`.
    void applyStreamingText(quint64 reply, const QString& text);

    bool m_isGenerating = false;
    QString m_streamingText;
    QUuid m_streamingMessageID;
    quint64 m_reply = 0;
    // Set when the running reply must stop without storing anything more (the generator
    // is going away).
    std::shared_ptr<std::atomic<bool>> m_abandonReply;
    std::shared_ptr<ConversationStates> m_states;
    ReplyStatistics m_lastReplyStatistics;
    std::shared_future<void> m_persisting;
    int m_replyTokenLimit = replyTokenLimit;
};
