#pragma once

#include "store/MessageSource.h"
#include "store/SqliteStatement.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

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
    };
    struct SourceRow {
        QUuid message;
        MessageSource source;  // removed: null chunk id, empty fields
    };
    struct ChunkRow {
        QUuid id;
        QString text;
        qint64 index;
        QByteArray embeddingData;
    };

    // Opens the store at `path`, creating it (and its schema) when the file does not exist or is
    // empty. Refuses, without writing anything, a file that is not a SQLite database, holds other
    // tables, has a newer schema version, is read-only or stays locked.
    static std::unique_ptr<StoreDatabase> open(const QString& path, int busyTimeoutMs, QString* error);
    ~StoreDatabase();

    void setBusyTimeout(int milliseconds);

    bool readConversations(const std::function<void(const ConversationRow&)>& row, QString* error);
    bool readMessages(const QUuid& conversation, const std::function<void(const MessageRow&)>& row, QString* error);
    bool readDocuments(const QUuid& conversation, const std::function<void(const DocumentRow&)>& row, QString* error);
    bool readSources(const QUuid& conversation, const std::function<void(const SourceRow&)>& row, QString* error);
    bool readChunks(const QUuid& document, const std::function<void(const ChunkRow&)>& row, QString* error);

    bool begin(QString* error);
    bool commit(QString* error);
    void rollback();

    bool write(const Conversation& conversation, QString* error);
    bool write(const ChatMessage& message, QString* error);  // with its sources
    bool write(const MarlixDocument& document, QString* error);
    bool write(const DocumentChunk& chunk, QString* error);
    bool deleteConversation(const QUuid& id, QString* error);
    bool deleteDocument(const QUuid& id, QString* error);

private:
    StoreDatabase(sqlite3* db, const QString& path);

    bool execute(const char* sql, QString* error);
    bool useWal(QString* error);
    SqliteStatement& statement(std::unique_ptr<SqliteStatement>& slot, const char* sql);
    bool finish(SqliteStatement& statement, bool ok, QString* error);
    bool fail(QString* error) const;
    template <typename Row, typename Read>
    bool readRows(std::unique_ptr<SqliteStatement>& slot, const char* sql, const QUuid* owner, Read readRow,
                  const std::function<void(const Row&)>& row, QString* error);

    sqlite3* m_db;
    std::unique_ptr<WalCheckpointer> m_checkpointer;
    QString m_path;
    std::unique_ptr<SqliteStatement> m_selectConversations, m_selectMessages, m_selectDocuments, m_selectChunks;
    std::unique_ptr<SqliteStatement> m_upsertConversation, m_upsertMessage, m_upsertDocument, m_upsertChunk;
    std::unique_ptr<SqliteStatement> m_deleteConversation, m_deleteDocument;
    std::unique_ptr<SqliteStatement> m_selectSources, m_deleteSources, m_insertSource;
};
