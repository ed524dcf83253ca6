#pragma once

#include "session/LoadState.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <QCoro/QCoroTask>

class Conversation;
class DocumentChunk;
class StoreContext;
class ModelLoader;
class RemoteModel;
class ReplyGenerator;
class TypingReadAhead;

// The one owner of the language model for a window, as the views see it.
//
// Decides at start whether the user has agreed to the one-time model download and where
// the model comes from (a folder given at start, or the hub repository in the user's cache);
// its loader obtains and loads the model and publishes the outcome as loadState. Its reply
// generator produces the replies (send, regenerate) with the loaded model and publishes their
// text as it streams; replies().stop() stops the running one. Its read-ahead reads a
// conversation's prompt while the user types the next message (TypingReadAhead).
//
// Lives on the GUI thread; every property is read and written there.
class ModelManager : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("store/Conversation.h")
    Q_MOC_INCLUDE("store/StoreContext.h")
    Q_PROPERTY(LoadState loadState READ loadState NOTIFY loadStateChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    Q_PROPERTY(QString streamingText READ streamingText NOTIFY streamingTextChanged)
    // The placeholder message being filled; a null QUuid while idle.
    Q_PROPERTY(QUuid streamingMessageID READ streamingMessageID NOTIFY streamingMessageIDChanged)
    // The conversation whose reply runs; a null QUuid while idle.
    Q_PROPERTY(QUuid streamingConversationID READ streamingConversationID NOTIFY streamingConversationIDChanged)
    Q_PROPERTY(bool consentGiven READ consentGiven NOTIFY consentGivenChanged)
    // Replies come from a model on a server the user runs (useServer), not from this computer.
    Q_PROPERTY(bool usingServer READ usingServer NOTIFY sourceChanged)
    // That server's host (with its port), its model, and whether the connection is encrypted
    // (https); empty and true while the local model is used.
    Q_PROPERTY(QString serverHost READ serverHost NOTIFY sourceChanged)
    Q_PROPERTY(QString serverModel READ serverModel NOTIFY sourceChanged)
    Q_PROPERTY(bool serverEncrypted READ serverEncrypted NOTIFY sourceChanged)
    // What the window shows where the model's name is: the local model's name, or that a server
    // is in use, with its host.
    Q_PROPERTY(QString sourceDescription READ sourceDescription NOTIFY sourceChanged)
    // The download's size in bytes once the hub's listing has given it, and the bytes of it on
    // disk (ModelLoader::downloadSize); 0 before.
    Q_PROPERTY(double downloadSize READ downloadSize NOTIFY downloadSizeChanged)
    Q_PROPERTY(double downloadedBytes READ downloadedBytes NOTIFY downloadSizeChanged)

public:
    // The system instruction at the head of every prompt (PromptBuilder::systemPrompt).
    static const QString& systemPrompt;
    // Key of the consent flag in QSettings.
    static const QString consentDefaultsKey;
    // The hub repository downloaded when nothing else is asked for.
    static const QString defaultRepositoryID;
    static const QString modelRevision;
    static const QStringList modelFilePatterns;
    // The sentence encoder that chooses document passages, downloaded with the model: its
    // repository, the files of it that are fetched, and about how many bytes they are.
    static const QString encoderRepositoryID;
    static const QStringList encoderFilePatterns;
    static constexpr double encoderDownloadBytes = 91.3e6;

    explicit ModelManager(QObject* parent = nullptr);
    ~ModelManager() override;

    LoadState loadState() const;
    bool isGenerating() const;
    QString streamingText() const;
    QUuid streamingMessageID() const;
    QUuid streamingConversationID() const;
    // A send would be taken now: the model is loaded and no reply runs.
    bool canSend() const;
    bool consentGiven() const;
    bool isModelLoaded() const;

    // Loads the model folder as it is: offline, without consent and without
    // any download. Set before start or loadModel (--model DIR,
    // ONDREL_MODEL_DIR).
    void setLocalModelDirectory(const QString& directory);
    QString localModelDirectory() const { return m_localModelDirectory; }

    // The hub repository the model is downloaded from: ONDREL_MODEL_REPO when set, otherwise
    // defaultRepositoryID. Set before start or loadModel (--repo OWNER/NAME).
    QString repositoryID() const { return m_repositoryID; }
    void setRepositoryID(const QString& repositoryID);
    static QString repositoryFromEnvironment();
    // Whether `repositoryID` is a hub repository id, "owner/name".
    static bool isValidRepositoryID(const QString& repositoryID);

    // Where downloaded models live: <cache>/models, then <owner>/<repo>.
    static QString modelsRoot();
    QString modelDirectory() const;
    static QString encoderDirectory();
    // Points the shared EmbeddingService at the sentence encoder: `directory` when it is not
    // empty (--embedding-model DIR), else $ONDREL_EMBEDDING_MODEL_DIR, else the downloaded one
    // in the models folder (whether or not it is there yet), which is then downloaded with the
    // model. Returns the folder.
    static QString useEncoder(const QString& directory = {});

    QCoro::Task<> start();
    QCoro::Task<> loadModel();
    QCoro::Task<> send(QString text, Conversation* conversation, StoreContext* storeContext);
    // Streams a new reply into the conversation's newest reply (ReplyGenerator::regenerate).
    QCoro::Task<> regenerate(Conversation* conversation, StoreContext* storeContext);

    bool usingServer() const;
    QString serverHost() const;
    QString serverModel() const;
    bool serverEncrypted() const;
    QString sourceDescription() const;
    std::shared_ptr<const RemoteModel> remoteModel() const;

    // Replies come from `model` from now on, and the model counts as ready (the local one is not
    // loaded for it). Refused (false) while a reply runs. The stored conversations are not
    // touched. Does not write the settings (see RemoteSettings).
    bool useServer(std::shared_ptr<const RemoteModel> model);
    // Back to the local model: loaded as at start (after consent) if it is not yet. Refused
    // (nothing happens) while a reply runs.
    QCoro::Task<> useLocalModel();
    // The server saved in the settings as in use, with its key from the secret store (when one
    // was kept there): used as useServer does. False when none is saved or its address is no
    // longer accepted. The app calls it before start; the command line does not.
    bool restoreSavedServer();

    // Records the user's consent to the model download.
    Q_INVOKABLE void recordConsent();
    // Cancels the running download (ModelLoader::cancel): once it has stopped the consent is
    // withdrawn, so the first-launch screen shows again, now and on the next start, and the
    // files fetched so far stay for the download to resume. Returns false when no download runs.
    Q_INVOKABLE bool cancelDownload();
    double downloadSize() const;
    double downloadedBytes() const;

    // With `sources`, also gives the document chunks put into the prompt, in prompt order.
    QString buildPrompt(Conversation* conversation, const QString& question,
                        QList<DocumentChunk*>* sources = nullptr) const;
    QString buildDocumentContext(const QString& question, Conversation* conversation,
                                 QList<DocumentChunk*>* sources = nullptr) const;
    QList<DocumentChunk*> rankChunks(const QString& question, const QList<DocumentChunk*>& candidates, int limit) const;

    ModelLoader& loader() const { return *m_loader; }
    ReplyGenerator& replies() const { return *m_replies; }
    TypingReadAhead& readAhead() const { return *m_readAhead; }
    // The message field of `conversation` now holds `text` (TypingReadAhead::textChanged).
    Q_INVOKABLE void typedTextChanged(Conversation* conversation, const QString& text);

Q_SIGNALS:
    void loadStateChanged();
    void isGeneratingChanged();
    void streamingTextChanged();
    void streamingMessageIDChanged();
    void streamingConversationIDChanged();
    void consentGivenChanged();
    void sourceChanged();
    void downloadSizeChanged();

private:
    void onLoaderStateChanged();

    ModelLoader* m_loader;
    ReplyGenerator* m_replies;
    TypingReadAhead* m_readAhead;
    QString m_localModelDirectory;
    QString m_repositoryID = repositoryFromEnvironment();
    bool m_withdrawConsent = false;  // a cancel was asked for the running download
};
