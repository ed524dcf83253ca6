#pragma once

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <list>
#include <memory>
#include <vector>

class ChatMessage;
class Conversation;
class ConversationListModel;
class DocumentChunk;
class MarlixDocument;
class StoreDatabase;
class StoredRecord;

// The one place where records are inserted, deleted and saved: one context per window, used on
// the GUI thread only. It keeps one object per stored row (identity map), reads a conversation's
// messages and documents, and a document's chunks, when they are first used, and saves changes
// to a SQLite file, explicitly with save() and automatically shortly after changes and when the
// context is destroyed or the application quits.
//
// Records become owned by the context (QObject parent) when inserted, or when attached to a
// record that is in the context (a message appended to a conversation, a chunk to a document,
// a document to a conversation). remove() deletes a record with its cascade: a conversation with
// its messages, documents and their chunks; a document with its chunks.
//
// A context that failed to open (or was never opened) keeps records in memory only; save() then
// reports an error. Opening never creates, truncates or rewrites a file it cannot use. A file
// that fails SQLite's check of its pages is damaged: it is refused too and never written to, and
// the user may read it (openReadOnly(), to export what can still be read) or set it aside and
// start a new store in its place (setAsideAndStartNew()).
class StoreContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY openChanged)
    Q_PROPERTY(QString openError READ openError NOTIFY openChanged)
    Q_PROPERTY(bool isDamaged READ isDamaged NOTIFY openChanged)
    Q_PROPERTY(bool isReadOnly READ isReadOnly NOTIFY openChanged)
    Q_PROPERTY(QString setAsidePath READ setAsidePath NOTIFY openChanged)
    Q_PROPERTY(QString lastSaveError READ lastSaveError NOTIFY lastSaveErrorChanged)
    Q_PROPERTY(ConversationListModel* conversations READ conversations CONSTANT)
    Q_MOC_INCLUDE("store/ConversationListModel.h")

public:
    static constexpr int defaultAutosaveDelayMs = 1000;
    static constexpr int defaultBusyTimeoutMs = 2000;

    explicit StoreContext(QObject* parent = nullptr);
    ~StoreContext() override;  // saves pending changes

    // The store file in the application's data location (QStandardPaths::AppDataLocation);
    // needs the application and organisation names set first.
    static QString defaultStorePath(const QString& fileName = QStringLiteral("Ondrel.sqlite"));

    // Opens (or creates) the store at `path` and reads its conversations. On failure returns false,
    // sets openError() and `*error` to a readable message and leaves the file as it was.
    bool open(const QString& path, QString* error = nullptr);
    bool openDefault(QString* error = nullptr);  // creates the data directory when missing
    // Opens the store at `path` without ever writing to it: the conversations of a damaged file
    // that SQLite can still read are listed (what could not be read is reported as decode
    // errors). Changes stay in memory; save() reports that nothing is saved.
    bool openReadOnly(const QString& path, QString* error = nullptr);
    // After a failed open: moves the file (with its log) aside, unchanged, to
    // "<path>.damaged-<date>-<time>", and opens a new, empty store in its place.
    bool setAsideAndStartNew(QString* error = nullptr);

    bool isOpen() const;
    QString openError() const { return m_openError; }
    // The file of the last open, whether it opened or not.
    QString path() const { return m_path; }
    // The last open() found the file damaged.
    bool isDamaged() const { return m_damaged; }
    bool isReadOnly() const;
    // Where setAsideAndStartNew() moved the damaged file, or empty.
    QString setAsidePath() const { return m_setAsidePath; }

    void insert(Conversation* conversation);
    void insert(MarlixDocument* document);
    void insert(DocumentChunk* chunk);
    void remove(Conversation* conversation);
    void remove(MarlixDocument* document);

    // Keeps an inserted document and its chunks out of every save until release(): a document
    // that is still being imported reaches the file whole, or (when the application quits or
    // dies first) not at all, never with part of its chunks. Everything else saves as usual.
    void holdBack(MarlixDocument* document);
    void release(MarlixDocument* document);
    // Releases a held document by writing it with its chunks on a thread of its own, over a
    // connection of its own, in one transaction: the GUI thread only copies the rows, so a
    // document of thousands of chunks does not freeze the window while it is written. Pending
    // changes of other records are saved first (the document's conversation must be on disk).
    // The document stays held until the write has ended; meanwhile automatic saves wait, and
    // the record objects may change or go as usual (a document removed meanwhile is deleted
    // from the file by the next save). The future finishes on the GUI thread once the records
    // are marked stored (true), or, when the write failed, with false and everything pending
    // again for the next save (lastSaveError says why): the file holds the whole document or
    // none of it.
    QFuture<bool> releaseInBackground(MarlixDocument* document);

    // Writes every pending change in one transaction. On failure returns false with `*error` set,
    // keeps the changes in memory and leaves them to the next automatic save.
    bool save(QString* error = nullptr);
    bool hasChanges() const;
    QString lastSaveError() const { return m_lastSaveError; }

    // The conversation with this id, or null.
    Conversation* conversation(const QUuid& id) const;

    // The ids of the document's stored chunks whose text matches an FTS5 match expression, best
    // first by BM25 (over the chunk texts of the whole store). Only what has been saved takes
    // part; empty when nothing matches, the expression is not valid or the context has no file.
    QList<QUuid> rankChunksByText(const MarlixDocument* document, const QString& matchExpression,
                                  QList<double>* scores = nullptr) const;

    // The live query: all conversations, newest updatedAt first.
    ConversationListModel* conversations() const { return m_conversationList; }

    // Rows that could not be read (e.g. a message role other than "user"/"assistant"), one readable
    // line each. Such rows are left out of the lists and left as they are on disk.
    QStringList decodeErrors() const { return m_decodeErrors; }

    void setAutosaveDelay(int milliseconds);
    int autosaveDelay() const { return m_autosaveTimer.interval(); }
    // How long a save or open waits for another connection's lock before failing.
    void setBusyTimeout(int milliseconds);

signals:
    void openChanged();
    void lastSaveErrorChanged();
    void saveFailed(const QString& error);
    void decodeError(const QString& error);

private:
    // Records reach the context only through their base class.
    friend class StoredRecord;

    bool openWith(const QString& path, bool readOnly, QString* error);
    void adopt(StoredRecord* record);
    bool take(StoredRecord* record);
    void markDirty(StoredRecord* record);
    bool isHeldBack(const StoredRecord* record) const;
    void forget(StoredRecord* record);
    void discard(StoredRecord* record);
    void discardWithChildren(StoredRecord* record);
    void scheduleAutosave();
    void autosave();
    struct BackgroundWrite;
    void finishBackgroundWrite(BackgroundWrite* write);
    void finishBackgroundWrites();

    // Reads the stored children of `owner` as records of this context; those already in memory
    // (by id) are left out. Called once per list, when a record read from the store first uses it.
    void loadChildren(const StoredRecord* owner, QList<ChatMessage*>& into);
    void loadChildren(const StoredRecord* owner, QList<MarlixDocument*>& into);
    void loadChildren(const StoredRecord* owner, QList<DocumentChunk*>& into);
    void registerLoaded(StoredRecord* record);
    void reportDecodeError(const QString& error);

    std::unique_ptr<StoreDatabase> m_database;
    QString m_path;
    QString m_openError;
    QString m_lastSaveError;
    QString m_setAsidePath;
    bool m_damaged = false;
    bool m_searchIndexesRebuilt = false;  // after a save failed on the file's contents
    QStringList m_decodeErrors;
    ConversationListModel* m_conversationList;
    QTimer m_autosaveTimer;
    QElapsedTimer m_pendingSince;  // since the first change the running autosave delay waits for
    int m_busyTimeoutMs = defaultBusyTimeoutMs;

    QHash<QUuid, Conversation*> m_conversations;
    QHash<QUuid, StoredRecord*> m_records;  // every record in the context, by id
    std::vector<StoredRecord*> m_dirty;  // in the order they changed first
    QSet<QUuid> m_removedConversations;  // stored rows to delete at the next save
    QSet<QUuid> m_removedDocuments;
    QSet<QUuid> m_heldDocuments;  // kept out of saves, with their chunks
    std::list<std::unique_ptr<BackgroundWrite>> m_backgroundWrites;  // running, or ended and not yet finished
};
