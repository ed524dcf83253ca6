/*
 * Opens one SQLite connection to a conversation store, checks whose file it is, brings its layout
 * up to date and then moves rows in and out. Reads hand each row to a callback; writes bind a
 * record's fields to an upsert. Both take their prepared statement from a slot that is filled on
 * first use and kept until the destructor, and both end in finish(), which reports an error and
 * resets the statement. The write functions start no transaction themselves, so a caller that
 * needs several to succeed together puts them between begin() and commit(), with rollback() on
 * failure.
 */
#include "store/StoreDatabase.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreSql.h"
#include "store/WalCheckpointer.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("StoreDatabase", text);
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Reads the connection's most recent error, so it must run before another SQLite call on the same
// connection replaces that error.
QString describe(sqlite3* db, const QString& path)
{
    return tr("The conversation store %1 could not be used: %2 (SQLite error %3).")
        .arg(path, QString::fromUtf8(sqlite3_errmsg(db)))
        .arg(sqlite3_extended_errcode(db));
}

// Reads one integer from a single-row query; false on an error.
bool readInteger(sqlite3* db, const char* sql, qint64* value)
{
    SqliteStatement statement(db, sql);
    if (!statement.isValid() || statement.step() != SQLITE_ROW)
        return false;
    *value = statement.int64(0);
    // The second step must report the end of the result: it completes the query and makes a second
    // row count as a failure.
    return statement.step() == SQLITE_DONE;
}

}  // namespace

std::unique_ptr<StoreDatabase> StoreDatabase::open(const QString& path, int busyTimeoutMs, QString* error)
{
    const QFileInfo file(path);
    // Only a missing file may be created; an existing one is opened as it is.
    const int flags = SQLITE_OPEN_READWRITE | (file.exists() ? 0 : SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    // A failed open usually still yields a handle, which holds the error text and has to be
    // closed. The handle is null only when SQLite could not allocate it, and closing null does
    // nothing.
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        setError(error,
                 db ? describe(db, path)
                    : tr("The conversation store %1 could not be opened (SQLite error %2).").arg(path).arg(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    // From here the object owns the connection, so every early return below closes it. The
    // constructor is private, which rules out std::make_unique.
    std::unique_ptr<StoreDatabase> store(new StoreDatabase(db, path));
    // Set before the first read, so that a lock held by another connection is waited for instead
    // of failing at once.
    store->setBusyTimeout(busyTimeoutMs);

    // SQLite silently falls back to reading when the file is write-protected.
    if (sqlite3_db_readonly(db, "main") == 1) {
        setError(error, tr("The conversation store %1 is read-only; changes could not be saved.").arg(path));
        return nullptr;
    }

    // These reads come first: they fail on a file that is not a database, before anything is written.
    qint64 version = 0;
    qint64 objects = 0;
    if (!readInteger(db, StoreSql::readUserVersion, &version) ||
        !readInteger(db, StoreSql::countSchemaObjects, &objects)) {
        setError(error, describe(db, path));
        return nullptr;
    }
    if (version > StoreSql::schemaVersion) {
        setError(error,
                 tr("The conversation store %1 was written by a newer version of Ondrel (schema %2).")
                     .arg(path)
                     .arg(version));
        return nullptr;
    }
    // SQLite gives a new database user_version 0. Version 0 with no objects is therefore an empty
    // file to be set up below, while version 0 with, say, 4 objects was filled by something else.
    if (version == 0 && objects > 0) {
        setError(error, tr("The file %1 is a database of another application, not a conversation store.").arg(path));
        return nullptr;
    }

    if (!store->useWal(error) || !store->execute(StoreSql::useForeignKeys, error) ||
        !store->execute(StoreSql::useSynchronous, error))
        return nullptr;

    if (version < StoreSql::schemaVersion) {
        // A new file gets the first layout, then every file is brought to the current one: all
        // in one transaction, so a file is either migrated whole or left as it was.
        if (!store->begin(error))
            return nullptr;
        std::vector<const char*> steps;
        if (version == 0)
            steps.assign(std::begin(StoreSql::createSchema), std::end(StoreSql::createSchema));
        // The step at index from - 1 takes a file from version `from` to the next. With
        // schemaVersion 3, a new file runs createSchema and then steps 0 and 1, while a file at
        // version 2 runs only step 1. The lower bound of 1 stands for the version createSchema has
        // just made.
        for (qint64 from = std::max<qint64>(version, 1); from < StoreSql::schemaVersion; ++from) {
            const StoreSql::MigrationStep& step = StoreSql::migrations[from - 1];
            steps.insert(steps.end(), step.statements, step.statements + step.count);
        }
        for (const char* sql : steps) {
            if (!store->execute(sql, error)) {
                store->rollback();
                return nullptr;
            }
        }
        if (!store->commit(error))
            return nullptr;
    }
    // Checkpoints move to their own thread; without it SQLite's automatic ones stay on.
    store->m_checkpointer = std::make_unique<WalCheckpointer>(QFile::encodeName(path));
    // Automatic checkpoints are turned off only once the thread is known to run; otherwise nothing
    // would move the log back into the file and it would keep growing.
    if (store->m_checkpointer->isRunning() && !store->execute(StoreSql::noAutomaticCheckpoints, error))
        return nullptr;
    return store;
}

StoreDatabase::StoreDatabase(sqlite3* db, const QString& path)
    : m_db(db)
    , m_path(path)
{ }

// Members are destroyed only after this body has run, which is too late for sqlite3_close(), so
// each is released by hand. A newly added cached statement needs its own reset here.
StoreDatabase::~StoreDatabase()
{
    // Statements first: a connection with live statements does not close.
    m_selectConversations.reset();
    m_selectMessages.reset();
    m_selectDocuments.reset();
    m_selectChunks.reset();
    m_upsertConversation.reset();
    m_upsertMessage.reset();
    m_upsertDocument.reset();
    m_upsertChunk.reset();
    m_deleteConversation.reset();
    m_deleteDocument.reset();
    m_selectSources.reset();
    m_deleteSources.reset();
    m_insertSource.reset();
    // The checkpointer's connection closes first, so this last one folds the log into the file.
    m_checkpointer.reset();
    sqlite3_close(m_db);
}

void StoreDatabase::setBusyTimeout(int milliseconds)
{
    sqlite3_busy_timeout(m_db, milliseconds);
}

bool StoreDatabase::execute(const char* sql, QString* error)
{
    SqliteStatement statement(m_db, sql);
    if (!statement.isValid())
        return fail(error);
    return finish(statement, statement.run(), error);
}

bool StoreDatabase::useWal(QString* error)
{
    SqliteStatement pragma(m_db, StoreSql::useWal);
    if (!pragma.isValid() || pragma.step() != SQLITE_ROW)
        return fail(error);
    const QString mode = pragma.text(0);
    if (mode != QLatin1String("wal")) {
        setError(error,
                 tr("The conversation store %1 cannot use write-ahead logging (journal mode %2).").arg(m_path, mode));
        return false;
    }
    return finish(pragma, pragma.run(), error);
}

// Prepares the statement on first use and returns the same one afterwards. A slot whose
// preparation failed is tried again on the next call, so one failure is not permanent. Callers
// check isValid() before binding.
SqliteStatement& StoreDatabase::statement(std::unique_ptr<SqliteStatement>& slot, const char* sql)
{
    if (!slot || !slot->isValid())
        slot = std::make_unique<SqliteStatement>(m_db, sql);
    return *slot;
}

// Resets the statement on success and failure alike: a cached one left in mid-run could hold its
// read transaction open and could not be bound again. The result is passed through so that callers
// can return it directly.
bool StoreDatabase::finish(SqliteStatement& statement, bool ok, QString* error)
{
    if (!ok)
        fail(error);  // read the message before reset() replaces it
    statement.reset();
    return ok;
}

// The result is false in every case, so that callers can write `return fail(error)`.
bool StoreDatabase::fail(QString* error) const
{
    setError(error, describe(m_db, m_path));
    return false;
}

// Shared loop of the read functions; `owner` is null for a query without a parameter. The callback
// runs while the cached statement is still being stepped, so it must not call the same read
// function on this object: that would rebind and reset the statement under the loop. A different
// read function uses another slot.
template <typename Row, typename Read>
bool StoreDatabase::readRows(std::unique_ptr<SqliteStatement>& slot, const char* sql, const QUuid* owner, Read readRow,
                             const std::function<void(const Row&)>& row, QString* error)
{
    SqliteStatement& select = statement(slot, sql);
    if (!select.isValid())
        return fail(error);
    if (owner)
        select.bind(1, *owner);
    int rc;
    // The loop ends at the last row or at an error, and only rc tells them apart. After an error
    // the rows read so far have already reached the callback.
    while ((rc = select.step()) == SQLITE_ROW)
        row(readRow(select));
    return finish(select, rc == SQLITE_DONE, error);
}

bool StoreDatabase::readConversations(const std::function<void(const ConversationRow&)>& row, QString* error)
{
    // The column numbers follow the SELECT list in StoreSql, here and in the other read functions,
    // so the two must change together.
    const auto read = [](const SqliteStatement& s) {
        return ConversationRow{s.uuid(0), s.text(1), s.dateTime(2), s.dateTime(3)};
    };
    return readRows(m_selectConversations, StoreSql::selectConversations, nullptr, read, row, error);
}

// A conversation that is not in the store gives no rows and still returns true.
bool StoreDatabase::readMessages(const QUuid& conversation, const std::function<void(const MessageRow&)>& row,
                                 QString* error)
{
    const auto read = [](const SqliteStatement& s) {
        return MessageRow{s.uuid(0), s.text(1), s.text(2), s.dateTime(3)};
    };
    return readRows(m_selectMessages, StoreSql::selectMessagesOfConversation, &conversation, read, row, error);
}

bool StoreDatabase::readDocuments(const QUuid& conversation, const std::function<void(const DocumentRow&)>& row,
                                  QString* error)
{
    const auto read = [](const SqliteStatement& s) {
        return DocumentRow{s.uuid(0), s.text(1), s.dateTime(2), s.int64(3)};
    };
    return readRows(m_selectDocuments, StoreSql::selectDocumentsOfConversation, &conversation, read, row, error);
}

bool StoreDatabase::readSources(const QUuid& conversation, const std::function<void(const SourceRow&)>& row,
                                QString* error)
{
    const auto read = [](const SqliteStatement& s) {
        // The chunk id is null once the passage's chunk has been deleted. The row is still
        // delivered, so with three sources of which the second was removed, the callback gets
        // three rows and the middle one has an empty source.
        if (s.isNull(1))
            return SourceRow{s.uuid(0), {}};
        return SourceRow{s.uuid(0), {s.uuid(1), s.uuid(2), s.text(3), s.int64(4), s.text(5)}};
    };
    return readRows(m_selectSources, StoreSql::selectSourcesOfConversation, &conversation, read, row, error);
}

bool StoreDatabase::readChunks(const QUuid& document, const std::function<void(const ChunkRow&)>& row, QString* error)
{
    const auto read = [](const SqliteStatement& s) { return ChunkRow{s.uuid(0), s.text(1), s.int64(2), s.blob(3)}; };
    return readRows(m_selectChunks, StoreSql::selectChunksOfDocument, &document, read, row, error);
}

// BEGIN IMMEDIATE takes the write lock right away, so a competing writer shows up here, after the
// busy timeout, and not in the middle of a save.
bool StoreDatabase::begin(QString* error)
{
    return execute(StoreSql::begin, error);
}

// A COMMIT that fails, for example on a lock, can leave the transaction open; the caller then ends
// it with rollback().
bool StoreDatabase::commit(QString* error)
{
    if (!execute(StoreSql::commit, error))
        return false;
    // Still null while open() commits a new or migrated layout.
    if (m_checkpointer)
        m_checkpointer->request();
    return true;
}

void StoreDatabase::rollback()
{
    // SQLite rolls back by itself after some errors, such as a full disk, and ROLLBACK would then
    // fail. Autocommit is off only while a transaction is open. The null argument leaves the
    // caller's first error text untouched.
    if (!sqlite3_get_autocommit(m_db))
        execute(StoreSql::rollback, nullptr);
}

// The upsert changes an existing row in place. Deleting and reinserting it would give it a new
// rowid and, through the cascades, take its messages and documents with it.
bool StoreDatabase::write(const Conversation& conversation, QString* error)
{
    SqliteStatement& upsert = statement(m_upsertConversation, StoreSql::upsertConversation);
    if (!upsert.isValid())
        return fail(error);
    upsert.bind(1, conversation.id());
    upsert.bind(2, conversation.title());
    upsert.bind(3, conversation.createdAt());
    upsert.bind(4, conversation.updatedAt());
    return finish(upsert, upsert.run(), error);
}

// Runs several statements, so a failure part way leaves the earlier ones done unless the caller
// rolls back. The message row goes first because its source rows refer to it.
bool StoreDatabase::write(const ChatMessage& message, QString* error)
{
    SqliteStatement& upsert = statement(m_upsertMessage, StoreSql::upsertMessage);
    if (!upsert.isValid())
        return fail(error);
    upsert.bind(1, message.id());
    if (message.conversation())
        upsert.bind(2, message.conversation()->id());
    else
        upsert.bindNull(2);
    upsert.bind(3, toRawValue(message.role()));
    upsert.bind(4, message.text());
    upsert.bind(5, message.timestamp());
    if (!finish(upsert, upsert.run(), error))
        return false;

    // Old rows must go before the new ones are inserted, since (message_id, position) is the
    // primary key. It also clears leftovers: when a list shrinks from three sources to one,
    // positions 1 and 2 disappear.
    SqliteStatement& remove = statement(m_deleteSources, StoreSql::deleteSourcesOfMessage);
    if (!remove.isValid())
        return fail(error);
    remove.bind(1, message.id());
    if (!finish(remove, remove.run(), error))
        return false;
    const QList<MessageSource> sources = message.sources();
    for (qsizetype position = 0; position < sources.size(); ++position) {
        SqliteStatement& insert = statement(m_insertSource, StoreSql::insertSource);
        if (!insert.isValid())
            return fail(error);
        insert.bind(1, message.id());
        insert.bind(2, qint64(position));
        // A removed source is written as null and not skipped, so the others keep their positions:
        // chunk A, a removed one and chunk B are stored at 0, 1 and 2.
        if (sources[position].isRemoved())
            insert.bindNull(3);
        else
            insert.bind(3, sources[position].chunkID);
        if (!finish(insert, insert.run(), error))
            return false;
    }
    return true;
}

// The conversation, if there is one, must already be stored, because the foreign key is checked as
// the statement runs.
bool StoreDatabase::write(const MarlixDocument& document, QString* error)
{
    SqliteStatement& upsert = statement(m_upsertDocument, StoreSql::upsertDocument);
    if (!upsert.isValid())
        return fail(error);
    upsert.bind(1, document.id());
    if (document.conversation())
        upsert.bind(2, document.conversation()->id());
    else
        upsert.bindNull(2);
    upsert.bind(3, document.fileName());
    upsert.bind(4, document.addedAt());
    upsert.bind(5, document.pageCount());
    return finish(upsert, upsert.run(), error);
}

bool StoreDatabase::write(const DocumentChunk& chunk, QString* error)
{
    SqliteStatement& upsert = statement(m_upsertChunk, StoreSql::upsertChunk);
    if (!upsert.isValid())
        return fail(error);
    upsert.bind(1, chunk.id());
    // A chunk without a document is stored with a null owner, which the foreign key permits;
    // readChunks() does not return it for any document.
    if (chunk.document())
        upsert.bind(2, chunk.document()->id());
    else
        upsert.bindNull(2);
    upsert.bind(3, chunk.text());
    upsert.bind(4, chunk.index());
    upsert.bind(5, chunk.embeddingData());
    return finish(upsert, upsert.run(), error);
}

// Messages, documents, chunks and sources go with the conversation through the foreign keys. An id
// that is not stored deletes nothing and still counts as success.
bool StoreDatabase::deleteConversation(const QUuid& id, QString* error)
{
    SqliteStatement& remove = statement(m_deleteConversation, StoreSql::deleteConversation);
    if (!remove.isValid())
        return fail(error);
    remove.bind(1, id);
    return finish(remove, remove.run(), error);
}

// The document's chunks are deleted with it, and source rows that named them stay with a null
// chunk, which readSources() then delivers as removed.
bool StoreDatabase::deleteDocument(const QUuid& id, QString* error)
{
    SqliteStatement& remove = statement(m_deleteDocument, StoreSql::deleteDocument);
    if (!remove.isValid())
        return fail(error);
    remove.bind(1, id);
    return finish(remove, remove.run(), error);
}
