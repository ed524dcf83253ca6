#pragma once

// Every SQL statement of the store, in one place. Values are always bound parameters.
//
// On disk: ids are 16-byte RFC 4122 blobs, dates are milliseconds since the Unix epoch (UTC),
// roles are their raw values ("user", "assistant"), embeddings are the bytes of EmbeddingCodec.h.
// Table and column names are stored on disk: do not change or reuse them; a change of layout needs
// a new schemaVersion and a migration step.
#include <cstddef>
#include <iterator>

namespace StoreSql {

// PRAGMA user_version of the layout below: createSchema makes version 1, and each migration step
// takes a file one version further, in one transaction with the rest of its opening, after a copy
// of the file as it was is kept beside it.
inline constexpr int schemaVersion = 5;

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

    "PRAGMA user_version = 1",
};

// Version 2: full-text indexes of message texts and conversation titles, kept in step with every
// insert, change and delete (cascades included) by triggers. Words are matched without regard to
// letter case or accents ("cafe" finds "café").
inline constexpr const char* migrateToVersion2[] = {
    "CREATE VIRTUAL TABLE message_search USING fts5(text, content='chat_message', content_rowid='rowid',"
    " tokenize='unicode61 remove_diacritics 2')",
    "CREATE TRIGGER message_search_insert AFTER INSERT ON chat_message BEGIN"
    " INSERT INTO message_search (rowid, text) VALUES (new.rowid, new.text); END",
    "CREATE TRIGGER message_search_delete AFTER DELETE ON chat_message BEGIN"
    " INSERT INTO message_search (message_search, rowid, text) VALUES ('delete', old.rowid, old.text); END",
    "CREATE TRIGGER message_search_update AFTER UPDATE OF text ON chat_message BEGIN"
    " INSERT INTO message_search (message_search, rowid, text) VALUES ('delete', old.rowid, old.text);"
    " INSERT INTO message_search (rowid, text) VALUES (new.rowid, new.text); END",
    "INSERT INTO message_search (message_search) VALUES ('rebuild')",

    "CREATE VIRTUAL TABLE title_search USING fts5(title, content='conversation', content_rowid='rowid',"
    " tokenize='unicode61 remove_diacritics 2')",
    "CREATE TRIGGER title_search_insert AFTER INSERT ON conversation BEGIN"
    " INSERT INTO title_search (rowid, title) VALUES (new.rowid, new.title); END",
    "CREATE TRIGGER title_search_delete AFTER DELETE ON conversation BEGIN"
    " INSERT INTO title_search (title_search, rowid, title) VALUES ('delete', old.rowid, old.title); END",
    "CREATE TRIGGER title_search_update AFTER UPDATE OF title ON conversation BEGIN"
    " INSERT INTO title_search (title_search, rowid, title) VALUES ('delete', old.rowid, old.title);"
    " INSERT INTO title_search (rowid, title) VALUES (new.rowid, new.title); END",
    "INSERT INTO title_search (title_search) VALUES ('rebuild')",

    "PRAGMA user_version = 2",
};

// Version 3: the passages each reply was given in its prompt (its sources), in prompt order. A
// passage whose document is removed keeps its place with a null chunk_id and is shown as removed.
inline constexpr const char* migrateToVersion3[] = {
    "CREATE TABLE message_source ("
    " message_id BLOB NOT NULL REFERENCES chat_message(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " chunk_id BLOB REFERENCES document_chunk(id) ON DELETE SET NULL,"
    " PRIMARY KEY (message_id, position))",
    "CREATE INDEX message_source_by_chunk ON message_source(chunk_id)",

    "PRAGMA user_version = 3",
};

// Version 4: for choosing a document's passages, a full-text index of the chunk texts (kept in step
// with every insert, change and delete, cascades included, as the message index is; English words
// reduced to their stems, so "nesting" finds "nests"), and which sentence encoder made each
// document's vectors (empty for those made before: the built-in word embedding's), so that vectors
// of two encoders are never compared.
inline constexpr const char* migrateToVersion4[] = {
    "ALTER TABLE marlix_document ADD COLUMN embedding_model TEXT NOT NULL DEFAULT ''",

    "CREATE VIRTUAL TABLE chunk_search USING fts5(text, content='document_chunk', content_rowid='rowid',"
    " tokenize='porter unicode61 remove_diacritics 2')",
    "CREATE TRIGGER chunk_search_insert AFTER INSERT ON document_chunk BEGIN"
    " INSERT INTO chunk_search (rowid, text) VALUES (new.rowid, new.text); END",
    "CREATE TRIGGER chunk_search_delete AFTER DELETE ON document_chunk BEGIN"
    " INSERT INTO chunk_search (chunk_search, rowid, text) VALUES ('delete', old.rowid, old.text); END",
    "CREATE TRIGGER chunk_search_update AFTER UPDATE OF text ON document_chunk BEGIN"
    " INSERT INTO chunk_search (chunk_search, rowid, text) VALUES ('delete', old.rowid, old.text);"
    " INSERT INTO chunk_search (rowid, text) VALUES (new.rowid, new.text); END",
    "INSERT INTO chunk_search (chunk_search) VALUES ('rebuild')",

    "PRAGMA user_version = 4",
};

// Version 5: the page of its PDF each passage starts on (from 1; 0 for the passages stored before,
// whose page is not known), and with each source of a reply the file name of its document, so that
// a passage whose document was removed still names it (those removed before are left without).
inline constexpr const char* migrateToVersion5[] = {
    "ALTER TABLE document_chunk ADD COLUMN page INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE message_source ADD COLUMN file_name TEXT NOT NULL DEFAULT ''",
    "UPDATE message_source SET file_name = (SELECT d.file_name FROM document_chunk c"
    " JOIN marlix_document d ON d.id = c.document_id WHERE c.id = message_source.chunk_id)"
    " WHERE chunk_id IS NOT NULL",

    "PRAGMA user_version = 5",
};

// The migration steps in order: step i takes version i + 1 to version i + 2.
struct MigrationStep {
    const char* const* statements;
    std::size_t count;
};
inline constexpr MigrationStep migrations[] = {
    {migrateToVersion2, std::size(migrateToVersion2)},
    {migrateToVersion3, std::size(migrateToVersion3)},
    {migrateToVersion4, std::size(migrateToVersion4)},
    {migrateToVersion5, std::size(migrateToVersion5)},
};
static_assert(std::size(migrations) == schemaVersion - 1, "one migration step per version after the first");

// Search: ?1 is an FTS5 match expression. Conversations whose title matches, and every matching
// message, newest stored first (so the conversations at the top of the list are found first);
// snippets are asked for one message at a time.
inline constexpr char searchTitles[] =
    "SELECT c.id FROM title_search JOIN conversation c ON c.rowid = title_search.rowid"
    " WHERE title_search MATCH ?1";
inline constexpr char searchMessages[] =
    "SELECT m.conversation_id, m.id, m.timestamp FROM message_search"
    " JOIN chat_message m ON m.rowid = message_search.rowid WHERE message_search MATCH ?1"
    " ORDER BY message_search.rowid DESC";
inline constexpr char searchSnippet[] =
    "SELECT snippet(message_search, 0, '', '', '\u2026', 16) FROM message_search"
    " WHERE message_search MATCH ?1 AND rowid = (SELECT rowid FROM chat_message WHERE id = ?2)";

// Passage choice: ?1 is an FTS5 match expression, ?2 a document's id. Its matching chunks, best
// first by BM25, with their scores (SQLite's bm25() is smaller, more negative, for better matches).
inline constexpr char rankChunksOfDocument[] =
    "SELECT c.id, bm25(chunk_search) FROM chunk_search JOIN document_chunk c ON c.rowid = chunk_search.rowid"
    " WHERE chunk_search MATCH ?1 AND c.document_id = ?2 ORDER BY bm25(chunk_search), c.chunk_index";

inline constexpr char readUserVersion[] = "PRAGMA user_version";
inline constexpr char countSchemaObjects[] = "SELECT count(*) FROM sqlite_schema";
// SQLite's check of every page of the file: "ok", or the first problem found. It reads the whole
// file once; the full integrity_check, which also compares every index with its table, takes twice
// as long (build/bench/store/store_bench; figures in bench/FIGURES.md). It does not look into the
// full-text indexes' contents (FTS5's own check would add to that): those are made again when a
// save fails.
inline constexpr char quickCheck[] = "PRAGMA quick_check(1)";
// The full-text indexes made again from the tables they index.
inline constexpr const char* rebuildSearchIndexes[] = {
    "INSERT INTO message_search (message_search) VALUES ('rebuild')",
    "INSERT INTO title_search (title_search) VALUES ('rebuild')",
    "INSERT INTO chunk_search (chunk_search) VALUES ('rebuild')",
};
// While a file is checked: changed pages stay in memory until the end of the transaction, and a
// file not in WAL mode keeps its rollback journal in memory, so a rolled-back check writes nothing.
inline constexpr char readJournalMode[] = "PRAGMA journal_mode";
inline constexpr char useMemoryJournal[] = "PRAGMA journal_mode = MEMORY";
inline constexpr char useDeleteJournal[] = "PRAGMA journal_mode = DELETE";
inline constexpr char noCacheSpill[] = "PRAGMA cache_spill = OFF";
inline constexpr char cacheSpill[] = "PRAGMA cache_spill = ON";
inline constexpr char beginDeferred[] = "BEGIN";
inline constexpr char useWal[] = "PRAGMA journal_mode = WAL";
inline constexpr char useForeignKeys[] = "PRAGMA foreign_keys = ON";
// In WAL mode NORMAL keeps every committed transaction across a killed process and never leaves
// a damaged file; only a power cut can undo the last few saves. FULL would also cover that at the
// cost of an fsync per save, about the budget of a whole save (build/bench/store/store_bench;
// figures in bench/FIGURES.md).
inline constexpr char useSynchronous[] = "PRAGMA synchronous = NORMAL";
inline constexpr char noAutomaticCheckpoints[] = "PRAGMA wal_autocheckpoint = 0";
inline constexpr char begin[] = "BEGIN IMMEDIATE";
inline constexpr char commit[] = "COMMIT";
inline constexpr char rollback[] = "ROLLBACK";

// Rows of one owner come back in the order they were first stored (rowid order), which is the
// order of the relationship.
inline constexpr char selectConversations[] = "SELECT id, title, created_at, updated_at FROM conversation";
inline constexpr char selectMessagesOfConversation[] =
    "SELECT id, role, text, timestamp FROM chat_message WHERE conversation_id = ?1 ORDER BY rowid";
inline constexpr char selectDocumentsOfConversation[] =
    "SELECT id, file_name, added_at, page_count, embedding_model FROM marlix_document WHERE conversation_id = ?1"
    " ORDER BY rowid";
// The sources of a conversation's messages, grouped by message, each message's in prompt order; a
// removed passage has null chunk, document, index, text and page, and the file name kept with it.
inline constexpr char selectSourcesOfConversation[] =
    "SELECT s.message_id, s.chunk_id, d.id, d.file_name, c.chunk_index, c.text, c.page, s.file_name"
    " FROM chat_message m JOIN message_source s ON s.message_id = m.id"
    " LEFT JOIN document_chunk c ON c.id = s.chunk_id LEFT JOIN marlix_document d ON d.id = c.document_id"
    " WHERE m.conversation_id = ?1 ORDER BY s.message_id, s.position";
inline constexpr char selectChunksOfDocument[] =
    "SELECT id, text, chunk_index, embedding_data, page FROM document_chunk WHERE document_id = ?1 ORDER BY rowid";
// The same of a file before version 4 read as it is (read-only): no record of the encoder.
inline constexpr char selectDocumentsOfConversationVersion3[] =
    "SELECT id, file_name, added_at, page_count, '' FROM marlix_document WHERE conversation_id = ?1"
    " ORDER BY rowid";
// The same of a version 3 or 4 file read as it is (read-only): no pages, no kept file names.
inline constexpr char selectSourcesOfConversationVersion4[] =
    "SELECT s.message_id, s.chunk_id, d.id, d.file_name, c.chunk_index, c.text, 0, ''"
    " FROM chat_message m JOIN message_source s ON s.message_id = m.id"
    " LEFT JOIN document_chunk c ON c.id = s.chunk_id LEFT JOIN marlix_document d ON d.id = c.document_id"
    " WHERE m.conversation_id = ?1 ORDER BY s.message_id, s.position";
inline constexpr char selectChunksOfDocumentVersion4[] =
    "SELECT id, text, chunk_index, embedding_data, 0 FROM document_chunk WHERE document_id = ?1 ORDER BY rowid";

inline constexpr char upsertConversation[] =
    "INSERT INTO conversation (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (id) DO UPDATE SET title = excluded.title, created_at = excluded.created_at,"
    " updated_at = excluded.updated_at";
inline constexpr char upsertMessage[] =
    "INSERT INTO chat_message (id, conversation_id, role, text, timestamp) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT (id) DO UPDATE SET conversation_id = excluded.conversation_id, role = excluded.role,"
    " text = excluded.text, timestamp = excluded.timestamp";
inline constexpr char upsertDocument[] =
    "INSERT INTO marlix_document (id, conversation_id, file_name, added_at, page_count, embedding_model)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT (id) DO UPDATE SET conversation_id = excluded.conversation_id, file_name = excluded.file_name,"
    " added_at = excluded.added_at, page_count = excluded.page_count, embedding_model = excluded.embedding_model";
inline constexpr char upsertChunk[] =
    "INSERT INTO document_chunk (id, document_id, text, chunk_index, embedding_data, page)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT (id) DO UPDATE SET document_id = excluded.document_id, text = excluded.text,"
    " chunk_index = excluded.chunk_index, embedding_data = excluded.embedding_data, page = excluded.page";

// A message's sources are written whole: the old rows go, the current list is inserted.
inline constexpr char deleteSourcesOfMessage[] = "DELETE FROM message_source WHERE message_id = ?1";
inline constexpr char insertSource[] =
    "INSERT INTO message_source (message_id, position, chunk_id, file_name) VALUES (?1, ?2, ?3, ?4)";

// Foreign keys remove the dependent rows (ON DELETE CASCADE).
inline constexpr char deleteConversation[] = "DELETE FROM conversation WHERE id = ?1";
inline constexpr char deleteDocument[] = "DELETE FROM marlix_document WHERE id = ?1";

// Every statement the store prepares while a file is open. Opening prepares each one first, so
// that a file whose tables lack a column or a key these need is refused before anything is
// written to it, instead of failing at its first read or save.
inline constexpr const char* statementsInUse[] = {
    selectConversations,
    selectMessagesOfConversation,
    selectDocumentsOfConversation,
    selectSourcesOfConversation,
    selectChunksOfDocument,
    upsertConversation,
    upsertMessage,
    upsertDocument,
    upsertChunk,
    deleteSourcesOfMessage,
    insertSource,
    deleteConversation,
    deleteDocument,
    searchTitles,
    searchMessages,
    searchSnippet,
    rankChunksOfDocument,
};

// A damaged file, read without writing: rows are found by their rowids, from the table itself and
// from an index of it, then read one by one, so that a damaged page loses only the rows on it and
// not every row after it in the scan.
inline constexpr char conversationRowids[] = "SELECT rowid FROM conversation NOT INDEXED";
inline constexpr char conversationRowidsByIndex[] =
    "SELECT rowid FROM conversation INDEXED BY sqlite_autoindex_conversation_1";
inline constexpr char selectConversationByRowid[] =
    "SELECT id, title, created_at, updated_at FROM conversation WHERE rowid = ?1";
inline constexpr char messageRowidsOfConversation[] =
    "SELECT rowid FROM chat_message WHERE conversation_id = ?1 ORDER BY rowid";
inline constexpr char selectMessageByRowid[] = "SELECT id, role, text, timestamp FROM chat_message WHERE rowid = ?1";

}  // namespace StoreSql
