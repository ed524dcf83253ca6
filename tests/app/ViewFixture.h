#pragma once

#include <memory>

#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>

#include <memory>

namespace hubtest {
class LoopbackHub;
}

class Conversation;
class MarlixDocument;
class StoreContext;
class ModelManager;
class QQuickWindow;

namespace server {
class ApiServer;
}

// What the window tests need around the real views: stores on temporary SQLite files, records
// with chosen ages, an isolated consent flag, a loopback server that accepts connections and
// never answers (so a download stays in its first loading state), and real drag events.
class ViewFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString tinyModelDirectory READ tinyModelDirectory CONSTANT)
    Q_PROPERTY(QString testDataDirectory READ testDataDirectory CONSTANT)

public:
    explicit ViewFixture(QObject* parent = nullptr);
    ~ViewFixture() override;

    // Points QSettings and the XDG locations at a temporary folder. Call before any QSettings use.
    static void isolateUserFiles(const QString& directory);

    QString tinyModelDirectory() const;
    QString testDataDirectory() const;

    // A new, empty store on its own file; owned by the fixture.
    Q_INVOKABLE StoreContext* newContext();
    // A store opened on `path`, as the app opens its own; it may fail to open.
    Q_INVOKABLE StoreContext* openStore(const QString& path);
    // A store file of `titles` conversations, one message each, with its message pages damaged.
    Q_INVOKABLE QString writeDamagedStore(const QString& name, const QStringList& titles);
    // The same file opened again in a second context: what a later launch would read.
    Q_INVOKABLE StoreContext* reopen(StoreContext* context);
    // A saved conversation last updated `ageSeconds` ago.
    Q_INVOKABLE Conversation* addConversation(StoreContext* context, const QString& title, int ageSeconds);
    Q_INVOKABLE void addMessage(Conversation* conversation, const QString& role, const QString& text);
    // A saved document with `chunkCount` chunks.
    Q_INVOKABLE MarlixDocument* addDocument(StoreContext* context, Conversation* conversation, const QString& fileName,
                                            int chunkCount);
    Q_INVOKABLE void addChunks(StoreContext* context, MarlixDocument* document, int count);
    // An assistant message whose sources are `chunks` (DocumentChunk records), in that order; saved.
    Q_INVOKABLE QObject* addReplyWithSources(Conversation* conversation, const QString& text,
                                             const QList<QObject*>& chunks);
    // A saved chunk of `document` that starts on `page` (0: not known).
    Q_INVOKABLE QObject* addChunk(StoreContext* context, MarlixDocument* document, const QString& text, int page = 0);

    Q_INVOKABLE bool consentStored() const;
    Q_INVOKABLE void clearConsent();

    // Sets ONDREL_HUB_ENDPOINT to a loopback server that never answers.
    Q_INVOKABLE void useSilentHub();
    // Sets ONDREL_HUB_ENDPOINT to a loopback port where nothing listens.
    Q_INVOKABLE void useClosedHub();
    // Sets ONDREL_HUB_ENDPOINT to the tests' hub stand-in serving the tiny model as `repository`
    // (replacing the previous stand-in), with its faults off.
    Q_INVOKABLE void serveTinyModel(const QString& repository);
    // Sets a fault of the stand-in: "listingStatus", "contentStatus", "delayPerChunkMs",
    // "pieceBytes" or "refused" (403 for everything, when not 0).
    Q_INVOKABLE void setHubFault(const QString& name, int value);
    // The Range headers of the stand-in's transfers of `file`, in order ("" for a whole file).
    Q_INVOKABLE QStringList hubTransferRanges(const QString& file) const;
    // The bytes the files served as the tiny model (*.json, *.safetensors) hold in all.
    Q_INVOKABLE double tinyModelBytes() const;
    // The bytes of the partial downloads kept for `repository` in the models folder.
    Q_INVOKABLE double partialDownloadBytes(const QString& repository) const;

    // Real drag-and-drop events delivered to the window at `position` (window coordinates).
    Q_INVOKABLE void dragEnter(QQuickWindow* window, QPointF position, const QList<QUrl>& urls);
    Q_INVOKABLE void dragLeave(QQuickWindow* window);
    Q_INVOKABLE bool drop(QQuickWindow* window, QPointF position, const QList<QUrl>& urls);

    // A download progress report for the running load attempt of `model`, as the hub client makes.
    Q_INVOKABLE void reportProgress(ModelManager* model, double completedBytes, double totalBytes, double fraction);
    // Replies of `model` stop once they hold more than `limit` tokens.
    Q_INVOKABLE void setReplyTokenLimit(ModelManager* model, int limit);
    // Reading while typing for `model`: "reading", and of the latest read "aheadTokens",
    // "keptTokens", "readTokens", "stopped", "reads" (reads ended so far); and of the latest
    // reply "promptTokens" and "reusedTokens". On first use the computer counts as on mains
    // power for it whatever UPower says, and reads are counted from then on.
    Q_INVOKABLE QVariantMap readAhead(ModelManager* model);
    // What a screen reader learns of `item` through Qt's accessibility interface: "name" and
    // "role" (a QAccessible::Role, as QML's Accessible.role names them), "focusable" and
    // "focused"; empty when the item has no accessible interface.
    Q_INVOKABLE QVariantMap accessibleOf(QObject* item) const;
    // A font of that family is installed.
    Q_INVOKABLE bool hasFontFamily(const QString& family) const;
    // The text on the clipboard.
    Q_INVOKABLE QString clipboardText() const;
    Q_INVOKABLE QString environment(const QString& name) const { return qEnvironmentVariable(name.toUtf8()); }

    Q_INVOKABLE QUrl fileUrl(const QString& path) const { return QUrl::fromLocalFile(path); }
    // The local files and folders the views asked the desktop to open (Qt.openUrlExternally),
    // caught before they reach a file manager; oldest first.
    Q_INVOKABLE QStringList openedUrls() const { return m_openedUrls; }
    Q_INVOKABLE QString writeTextFile(const QString& name, const QString& text);
    // The UTF-8 text of the file at `path`; empty when it cannot be read.
    Q_INVOKABLE QString readTextFile(const QString& path) const;
    // A real PDF of `pages` pages with `wordsPerPage` words each, after a first line with the
    // file's base name: files of different names never hold the same text.
    Q_INVOKABLE QString writePdf(const QString& name, int pages, int wordsPerPage);
    // A new empty folder in the fixture's temporary folder.
    Q_INVOKABLE QString makeFolder(const QString& name);

    // An OpenAI-compatible server (ondrel's own) over the tiny model on 127.0.0.1, as "tiny",
    // requiring `apiKey` when it is not empty; replaces the one started before. Its API address.
    Q_INVOKABLE QString startChatServer(const QString& apiKey);
    // Forgets the server chosen in the settings, and that its notice was shown.
    Q_INVOKABLE void clearServerSettings();
    // The settings file, as the app writes it.
    Q_INVOKABLE QString settingsPath() const;
    // The files of `context`'s store: the SQLite file and its write-ahead log.
    Q_INVOKABLE QStringList storeFiles(StoreContext* context) const;
    // Whether the file at `path` holds the bytes of `text` (UTF-8); false when it cannot be read.
    Q_INVOKABLE bool fileContains(const QString& path, const QString& text) const;

private Q_SLOTS:
    void recordOpenedUrl(const QUrl& url) { m_openedUrls.append(url.toString()); }

private:
    QStringList m_openedUrls;
    QTemporaryDir m_directory;
    QTcpServer m_silentHub;
    std::shared_ptr<server::ApiServer> m_chatServer;
    std::unique_ptr<hubtest::LoopbackHub> m_hub;
    int m_storeCount = 0;
};
