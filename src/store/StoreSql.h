#pragma once

// Every SQL statement of the store, in one place. Values are always bound parameters.
//
// On disk: ids are 16-byte RFC 4122 blobs, dates are milliseconds since the Unix epoch (UTC),
// roles are their raw values ("user", "assistant"), embeddings are the bytes of EmbeddingCodec.h.
// Table and column names are stored on disk: do not change or reuse them; a change of layout needs
// a new schemaVersion and a migration step.
namespace StoreSql {

// PRAGMA user_version of the layout below.
inline constexpr int schemaVersion = 1;

inline constexpr const char* createSchema[] = {
    "CREATE TABLE conversation ("
    " id BLOB NOT NULL PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL)",

    "CREATE TABLE chat_message ("
    " id BLOB NOT NULL PRIMARY KEY,"
    " conversation_id BLOB REFERENCES conversation(id) ON DELETE CASCADE,"
    " role TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " timestamp INTEGER NOT NULL)",
    "CREATE INDEX chat_message_by_conversation ON chat_message(conversation_id)",

    "CREATE TABLE marlix_document ("
    " id BLOB NOT NULL PRIMARY KEY,"
    " conversation_id BLOB REFERENCES conversation(id) ON DELETE CASCADE,"
    " file_name TEXT NOT NULL,"
    " added_at INTEGER NOT NULL,"
    " page_count INTEGER NOT NULL)",
    "CREATE INDEX marlix_document_by_conversation ON marlix_document(conversation_id)",

    "CREATE TABLE document_chunk ("
    " id BLOB NOT NULL PRIMARY KEY,"
    " document_id BLOB REFERENCES marlix_document(id) ON DELETE CASCADE,"
    " text TEXT NOT NULL,"
    " chunk_index INTEGER NOT NULL,"
    " embedding_data BLOB NOT NULL)",
    "CREATE INDEX document_chunk_by_document ON document_chunk(document_id)",

    "PRAGMA user_version = 1", // keep in step with schemaVersion
};

inline constexpr char readUserVersion[] = "PRAGMA user_version";
inline constexpr char countSchemaObjects[] = "SELECT count(*) FROM sqlite_schema";
inline constexpr char useWal[] = "PRAGMA journal_mode = WAL";
inline constexpr char useForeignKeys[] = "PRAGMA foreign_keys = ON";
// In WAL mode NORMAL keeps every committed transaction across a killed process and never leaves
// a damaged file; only a power cut can undo the last few saves. FULL would also cover that at the
// cost of an fsync per save (about 5 ms here, the budget of a whole save).
inline constexpr char useSynchronous[] = "PRAGMA synchronous = NORMAL";
inline constexpr char noAutomaticCheckpoints[] = "PRAGMA wal_autocheckpoint = 0";
inline constexpr char begin[] = "BEGIN IMMEDIATE";
inline constexpr char commit[] = "COMMIT";
inline constexpr char rollback[] = "ROLLBACK";

// Rows of one owner come back in the order they were first stored (rowid order), which is the
// order of the relationship.
inline constexpr char selectConversations[] =
    "SELECT id, title, created_at, updated_at FROM conversation";
inline constexpr char selectMessagesOfConversation[] =
    "SELECT id, role, text, timestamp FROM chat_message WHERE conversation_id = ?1 ORDER BY rowid";
inline constexpr char selectDocumentsOfConversation[] =
    "SELECT id, file_name, added_at, page_count FROM marlix_document WHERE conversation_id = ?1 ORDER BY rowid";
inline constexpr char selectChunksOfDocument[] =
    "SELECT id, text, chunk_index, embedding_data FROM document_chunk WHERE document_id = ?1 ORDER BY rowid";

inline constexpr char upsertConversation[] =
    "INSERT INTO conversation (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (id) DO UPDATE SET title = excluded.title, created_at = excluded.created_at,"
    " updated_at = excluded.updated_at";
inline constexpr char upsertMessage[] =
    "INSERT INTO chat_message (id, conversation_id, role, text, timestamp) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT (id) DO UPDATE SET conversation_id = excluded.conversation_id, role = excluded.role,"
    " text = excluded.text, timestamp = excluded.timestamp";
inline constexpr char upsertDocument[] =
    "INSERT INTO marlix_document (id, conversation_id, file_name, added_at, page_count) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT (id) DO UPDATE SET conversation_id = excluded.conversation_id, file_name = excluded.file_name,"
    " added_at = excluded.added_at, page_count = excluded.page_count";
inline constexpr char upsertChunk[] =
    "INSERT INTO document_chunk (id, document_id, text, chunk_index, embedding_data) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT (id) DO UPDATE SET document_id = excluded.document_id, text = excluded.text,"
    " chunk_index = excluded.chunk_index, embedding_data = excluded.embedding_data";

// Foreign keys remove the dependent rows (ON DELETE CASCADE).
inline constexpr char deleteConversation[] = "DELETE FROM conversation WHERE id = ?1";
inline constexpr char deleteDocument[] = "DELETE FROM marlix_document WHERE id = ?1";

} // namespace StoreSql
