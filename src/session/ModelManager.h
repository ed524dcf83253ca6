#pragma once

#include "session/LoadProgressReporter.h"
#include "session/LoadState.h"
#include "session/ModelRuntime.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <atomic>
#include <future>
#include <memory>

class Conversation;
class ConversationStates;
class DocumentChunk;
class ModelContext;

namespace llm {
class ModelContainer;
}

// The one owner of the language model for a window.
//
// Decides at start whether the user has agreed to the one-time model
// download, obtains the model files (downloading them the first time), loads
// the model off the GUI thread and publishes progress and outcome as
// loadState. It also produces replies: send stores the user's message and an
// empty assistant placeholder, streams the reply text as it is generated and
// writes the final text into the placeholder. What the model has read of a
// conversation is kept (ConversationStates) so that its next reply reads only
// what is new; the prompt itself is the same either way.
//
// Lives on the GUI thread; every property is read and written there.
class ModelManager : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("store/Conversation.h")
    Q_MOC_INCLUDE("store/ModelContext.h")
    Q_PROPERTY(LoadState loadState READ loadState NOTIFY loadStateChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    Q_PROPERTY(QString streamingText READ streamingText NOTIFY streamingTextChanged)
    // The placeholder message being filled; a null QUuid while idle.
    Q_PROPERTY(QUuid streamingMessageID READ streamingMessageID NOTIFY streamingMessageIDChanged)
    Q_PROPERTY(bool consentGiven READ consentGiven NOTIFY consentGivenChanged)

public:
    static const QString systemPrompt;
    // Key of the consent flag in QSettings.
    static const QString consentDefaultsKey;
    static const QString modelRepositoryId;
    static const QString modelRevision;
    static const QStringList modelFilePatterns;
    // A reply stops once it holds more than this many tokens.
    static constexpr int replyTokenLimit = 800;

    explicit ModelManager(QObject* parent = nullptr);
    ~ModelManager() override;

    LoadState loadState() const { return m_loadState; }
    bool isGenerating() const { return m_isGenerating; }
    QString streamingText() const { return m_streamingText; }
    QUuid streamingMessageID() const { return m_streamingMessageID; }
    bool consentGiven() const;
    bool isModelLoaded() const { return m_container != nullptr; }

    // Loads the model folder as it is: offline, without consent and without
    // any download. Set before start or loadModel (--model DIR,
    // ONDREL_MODEL_DIR).
    void setLocalModelDirectory(const QString& directory);
    QString localModelDirectory() const { return m_localModelDirectory; }

    // Where downloaded models live: <cache>/models, then <owner>/<repo>.
    static QString modelsRoot();
    static QString modelDirectory();
    // "Downloading: 6 / 20 MB" (decimal megabytes) or "Downloading...".
    static QString downloadLabel(double completedBytes, double totalBytes);

    QCoro::Task<> start();
    QCoro::Task<> loadModel();
    QCoro::Task<> send(QString text, Conversation* conversation, ModelContext* modelContext);

    // Entry points for QML: start the coroutine and return at once.
    Q_INVOKABLE void startAsync();
    Q_INVOKABLE void loadModelAsync();
    Q_INVOKABLE void sendAsync(const QString& text, Conversation* conversation, ModelContext* modelContext);
    // Records the user's consent to the model download.
    Q_INVOKABLE void recordConsent();

    // With `sources`, also gives the document chunks put into the prompt, in prompt order.
    QString buildPrompt(Conversation* conversation, const QString& question,
                        QList<DocumentChunk*>* sources = nullptr) const;
    QString buildDocumentContext(const QString& question, Conversation* conversation,
                                 QList<DocumentChunk*>* sources = nullptr) const;
    QList<DocumentChunk*> rankChunks(const QString& question, const QList<DocumentChunk*>& candidates,
                                     int limit) const;

    // The progress callback handed to the runtime for the latest load attempt.
    LoadProgressReporter progressReporter();

    // Where replies keep what the model has read of each conversation; nullptr: every
    // reply reads its whole prompt. By default in memory and in the user's cache directory.
    void setConversationStates(std::shared_ptr<ConversationStates> states);
    const std::shared_ptr<ConversationStates>& conversationStates() const { return m_states; }
    // Drops what the model has read of a conversation (it is being deleted).
    Q_INVOKABLE void forgetConversation(const QUuid& conversationID);
    // What the latest finished reply cost (set before isGenerating turns false).
    ReplyStatistics lastReplyStatistics() const { return m_lastReplyStatistics; }
    // Waits until what the latest reply has read is written to its file (blocks).
    void finishPendingWork();
    // Replies stop once they hold more than this many tokens (replyTokenLimit by default).
    void setReplyTokenLimit(int limit) { m_replyTokenLimit = limit; }

Q_SIGNALS:
    void loadStateChanged();
    void isGeneratingChanged();
    void streamingTextChanged();
    void streamingMessageIDChanged();
    void consentGivenChanged();
    // Emitted when a load attempt has ended (successfully or not).
    void loadAttemptFinished();

private:
    friend class LoadProgressReporter;

    void setLoadState(const LoadState& state);
    void setGenerating(bool generating);
    void setStreamingText(const QString& text);
    void setStreamingMessageID(const QUuid& id);
    // Applies a progress report of load attempt `attempt` on the GUI thread.
    void applyProgress(quint64 attempt, double completedBytes, double totalBytes, double fraction);
    // Applies a streaming update of reply `reply` on the GUI thread.
    void applyStreamingText(quint64 reply, const QString& text);

    LoadState m_loadState;
    bool m_isGenerating = false;
    QString m_streamingText;
    QUuid m_streamingMessageID;
    std::shared_ptr<llm::ModelContainer> m_container;
    QString m_localModelDirectory;
    bool m_attemptRunning = false;
    quint64 m_attempt = 0;
    quint64 m_reply = 0;
    // Set when the running reply must stop without storing anything more
    // (the manager is going away).
    std::shared_ptr<std::atomic<bool>> m_abandonReply;
    // Set when the manager goes away during a load: a download stops at its next progress report.
    std::shared_ptr<std::atomic<bool>> m_abandonLoad = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ConversationStates> m_states;
    ReplyStatistics m_lastReplyStatistics;
    std::shared_future<void> m_persisting;
    int m_replyTokenLimit = replyTokenLimit;
};
