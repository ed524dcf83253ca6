#pragma once

#include "store/MessageSource.h"
#include "store/SqliteStatement.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

struct sqlite3;

class ChatMessage;
class Conversation;
class DocumentChunk;
class MarlixDocument;

// The SQLite file behind a StoreContext: opening and checking it, reading rows and writing
// records. Errors come back as readable text that names the file and SQLite's own message.
class WalCheckpointer;

class StoreDatabase {
public:
    struct ConversationRow {
        QUuid id;
        QString title;
        QDateTime createdAt;
        QDateTime updatedAt;
    };
    struct MessageRow {
        QUuid id;
        QString role;  // raw value as stored; the caller decodes it
        QString text;
        QDateTime timestamp;
    };
    struct DocumentRow {
        QUuid id;
        QString fileName;
        QDateTime addedAt;
        qint64 pageCount;
        QString embeddingModel;
    };
    struct SourceRow {
        QUuid message;
        MessageSource source;  // removed: null chunk id, empty fields but the file name kept
    };
    struct ChunkRow {
        QUuid id;
        QString text;
        qint64 index;
        QByteArray embeddingData;
        qint64 page = 0;
    };

    // Opens the store at `path`, creating it (and its schema) when the file does not exist or is
    // empty, and bringing an older one up to date. Refuses, without writing anything to it or
    // beside it, a file that is not a SQLite database, holds other tables, has a newer schema
    // version, is read-only, stays locked, or whose tables lack what the store reads and writes
    // (everything opening does is first tried in a transaction that is rolled back). A file that
    // fails SQLite's check of its pages is refused as damaged (`*damaged` set): it is never
    // written to, but openReadOnly() reads it.
    //
    // Before an update writes to a file, a copy of the file (and of its log) as it was is kept
    // beside it (`<path>.before-update`), removed once the updated file has been read back; if it
    // cannot be read back, the copy takes the file's place again.
    static std::unique_ptr<StoreDatabase> open(const QString& path, int busyTimeoutMs, QString* error,
                                               bool* damaged = nullptr);
    // Opens an existing store to read it only: nothing is written to the file or to its log,
    // every write fails, and the rows of a damaged file that SQLite can still read are read (a
    // damaged page loses the rows on it, not those after it).
    static std::unique_ptr<StoreDatabase> openReadOnly(const QString& path, int busyTimeoutMs, QString* error);
    // A second read-write connection to a store that open() has opened and checked in this
    // process, for writing on another thread: it checks nothing and creates nothing.
    static std::unique_ptr<StoreDatabase> openAnotherWriter(const QString& path, int busyTimeoutMs, QString* error);
    ~StoreDatabase();

    bool isReadOnly() const { return m_readOnly; }

    void setBusyTimeout(int milliseconds);

    bool readConversations(const std::function<void(const ConversationRow&)>& row, QString* error);
    bool readMessages(const QUuid& conversation, const std::function<void(const MessageRow&)>& row, QString* error);
    bool readDocuments(const QUuid& conversation, const std::function<void(const DocumentRow&)>& row, QString* error);
    bool readSources(const QUuid& conversation, const std::function<void(const SourceRow&)>& row, QString* error);
    bool readChunks(const QUuid& document, const std::function<void(const ChunkRow&)>& row, QString* error);
    // The ids of the document's stored chunks that match the full-text expression, best first,
    // and with `scores` their BM25 scores (higher is better).
    bool rankChunks(const QUuid& document, const QString& matchExpression, QList<QUuid>* ranked, QString* error,
                    QList<double>* scores = nullptr);

    bool begin(QString* error);
    bool commit(QString* error);
    void rollback();

    bool write(const Conversation& conversation, QString* error);
    bool write(const ChatMessage& message, QString* error);  // with its sources
    bool write(const MarlixDocument& document, QString* error);
    bool write(const DocumentChunk& chunk, QString* error);
    // The same rows from plain values (another thread's copy of the records); a null owner is
    // written as NULL.
    bool writeDocument(const DocumentRow& document, const QUuid& conversation, QString* error);
    bool writeChunk(const ChunkRow& chunk, const QUuid& document, QString* error);
    static DocumentRow documentRow(const MarlixDocument& document);
    static ChunkRow chunkRow(const DocumentChunk& chunk);
    // Another connection (openAnotherWriter) committed: the log wants a checkpoint.
    void noteCommitElsewhere();
    bool deleteConversation(const QUuid& id, QString* error);
    bool deleteDocument(const QUuid& id, QString* error);

    // The last failure was of the file's contents (SQLITE_CORRUPT or SQLITE_CONSTRAINT), not of
    // the disk or a lock. A full-text index whose pages are sound (SQLite checked them when the
    // file opened) can still hold damaged contents, which fail every save that adds to it, some
    // as constraint failures: rebuildSearchIndexes() makes both indexes again from the messages
    // and titles they index, which loses nothing.
    bool failedOnContents() const;
    bool rebuildSearchIndexes(QString* error);

private:
    StoreDatabase(sqlite3* db, const QString& path, bool readOnly);
    // An opened connection with extended result codes and the busy timeout; null with `*error`.
    static std::unique_ptr<StoreDatabase> connect(const QByteArray& name, int flags, const QString& path,
                                                  bool readOnly, int busyTimeoutMs, QString* error);

    bool execute(const char* sql, QString* error);
    bool useWal(QString* error);
    bool isCorrupt() const;
    bool checkPages(QString* problem, bool* damaged);
    static std::vector<const char*> updateSteps(qint64 version);
    bool rehearseOpening(qint64 version, bool* corrupt, QString* error);
    bool update(qint64 version, QString* error);
    bool runInTransaction(const std::vector<const char*>& steps, QString* error);
    bool prepareAndRead(QString* error);
    bool copyTo(const QString& copyPath, QString* error);
    SqliteStatement& statement(std::unique_ptr<SqliteStatement>& slot, const char* sql);
    bool finish(SqliteStatement& statement, bool ok, QString* error);
    bool fail(QString* error);
    template <typename Row, typename Read>
    bool readRows(std::unique_ptr<SqliteStatement>& slot, const char* sql, const QUuid* owner, Read readRow,
                  const std::function<void(const Row&)>& row, QString* error);

    sqlite3* m_db;
    std::unique_ptr<WalCheckpointer> m_checkpointer;
    QString m_path;
    bool m_readOnly;
    int m_lastFailure = 0;  // SQLite's extended code
    qint64 m_version = 0;  // of the file as opened read-only
    // A file opened read-only before version 5: read without the columns that version added.
    bool readsOlderFile() const { return m_readOnly && m_version < 5; }
    std::unique_ptr<SqliteStatement> m_selectConversations, m_selectMessages, m_selectDocuments, m_selectChunks;
    std::unique_ptr<SqliteStatement> m_upsertConversation, m_upsertMessage, m_upsertDocument, m_upsertChunk;
    std::unique_ptr<SqliteStatement> m_deleteConversation, m_deleteDocument;
    std::unique_ptr<SqliteStatement> m_selectSources, m_deleteSources, m_insertSource;
    std::unique_ptr<SqliteStatement> m_rankChunks;
};
