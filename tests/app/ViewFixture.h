#pragma once

#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>

class Conversation;
class MarlixDocument;
class StoreContext;
class ModelManager;
class QQuickWindow;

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
    Q_INVOKABLE QObject* addChunk(StoreContext* context, MarlixDocument* document, const QString& text);

    Q_INVOKABLE bool consentStored() const;
    Q_INVOKABLE void clearConsent();

    // Sets ONDREL_HUB_ENDPOINT to a loopback server that never answers.
    Q_INVOKABLE void useSilentHub();
    // Sets ONDREL_HUB_ENDPOINT to a loopback port where nothing listens.
    Q_INVOKABLE void useClosedHub();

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
    // The text on the clipboard.
    Q_INVOKABLE QString clipboardText() const;
    Q_INVOKABLE QString environment(const QString& name) const { return qEnvironmentVariable(name.toUtf8()); }

    Q_INVOKABLE QUrl fileUrl(const QString& path) const { return QUrl::fromLocalFile(path); }
    Q_INVOKABLE QString writeTextFile(const QString& name, const QString& text);
    // The UTF-8 text of the file at `path`; empty when it cannot be read.
    Q_INVOKABLE QString readTextFile(const QString& path) const;
    // A real PDF of `pages` pages with `wordsPerPage` words each.
    Q_INVOKABLE QString writePdf(const QString& name, int pages, int wordsPerPage);
    // A new empty folder in the fixture's temporary folder.
    Q_INVOKABLE QString makeFolder(const QString& name);

private:
    QTemporaryDir m_directory;
    QTcpServer m_silentHub;
    int m_storeCount = 0;
};
