/*
 * Keeps conversations, messages with their sources, documents and chunks in one SQLite file
 * through a single connection. Opening runs from checks that only read, through a rehearsal that
 * is rolled back, to the real update, and gives up at the first step that fails. Row reads and
 * writes go through prepared statements cached in the object and report failures through one
 * shared path, which also remembers the last SQLite code. Record writes start no transaction
 * themselves, so callers group them between begin() and commit(), and commit() asks the
 * checkpointer thread to fold the log in.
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
#include <QUrl>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace {

// The class is no QObject and has no tr() of its own, so the translation context is named by hand.
QString tr(const char* text)
{
    return QCoreApplication::translate("StoreDatabase", text);
}

// Callers that don't want the text pass null, as rollback() does to leave an earlier message
// alone.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Reads the connection's current error, so it has to run before another SQLite call on `db`
// replaces the message and code.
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
    // The second step must report the end, so a query that gives two rows counts as a failure
    // although `*value` is already set.
    return statement.step() == SQLITE_DONE;
}

}  // namespace

// The steps depend on their order: the reads that can refuse the file, the page check, foreign
// keys, the rehearsal, the safety copy, and then the writes. A step that writes must not move
// above the rehearsal, because refuse() promises an untouched file.
std::unique_ptr<StoreDatabase> StoreDatabase::open(const QString& path, int busyTimeoutMs, QString* error,
                                                   bool* damaged)
{
    if (damaged)
        *damaged = false;
    // Looked at before SQLite opens the path, since opening can create the file and its log and
    // would hide whether they were there.
    const QFileInfo file(path);
    // A log beside the file is part of it (the last saves of a process that was killed).
    const bool hadLog = QFileInfo::exists(path + QStringLiteral("-wal"));
    // Only a missing file may be created; an existing one is opened as it is.
    const int flags = SQLITE_OPEN_READWRITE | (file.exists() ? 0 : SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
    // SQLite usually hands back a connection even when opening fails; it carries the message and
    // still has to be closed. Closing a null one does nothing.
    if (rc != SQLITE_OK) {
        setError(error,
                 db ? describe(db, path)
                    : tr("The conversation store %1 could not be opened (SQLite error %2).").arg(path).arg(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<StoreDatabase> store(new StoreDatabase(db, path, false));
    store->setBusyTimeout(busyTimeoutMs);
    // Up to the first write, a file that is refused is left exactly as it was: a log that came
    // with it stays beside it, instead of being folded into it when this connection closes.
    const auto refuse = [&](const QString& text, bool isDamaged) {
        // `store` is still alive in here, so the setting reaches the connection before the
        // destructor closes it. Callers pass a finished text, read from the connection beforehand.
        setError(error, text);
        if (damaged)
            *damaged = isDamaged;
        if (hadLog)
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        return nullptr;
    };

    // SQLite silently falls back to reading when the file is write-protected.
    if (sqlite3_db_readonly(db, "main") == 1)
        return refuse(tr("The conversation store %1 is read-only; changes could not be saved.").arg(path), false);

    // These reads come first: they fail on a file that is not a database, before anything is written.
    qint64 version = 0;
    qint64 objects = 0;
    // Opening alone does not read the file, so these are the first statements to touch its
    // contents. A file that is no database fails with SQLITE_NOTADB, which isCorrupt() does not
    // count, so it is refused without being called damaged.
    if (!readInteger(db, StoreSql::readUserVersion, &version) ||
        !readInteger(db, StoreSql::countSchemaObjects, &objects))
        return refuse(describe(db, path), store->isCorrupt());
    if (version > StoreSql::schemaVersion) {
        return refuse(tr("The conversation store %1 was written by a newer version of Ondrel (schema %2).")
                          .arg(path)
                          .arg(version),
                      false);
    }
    // Version 0 is what SQLite reports for a file that never set one. With no objects it is new or
    // empty and gets the schema; with objects, the tables belong to something else.
    if ((version == 0 && objects > 0) || version < 0)
        return refuse(tr("The file %1 is a database of another application, not a conversation store.").arg(path),
                      false);
    QString problem;
    bool pagesDamaged = false;
    if (objects > 0 && !store->checkPages(&problem, &pagesDamaged)) {
        return refuse(pagesDamaged ? tr("The conversation store %1 is damaged: %2.").arg(path, problem) : problem,
                      pagesDamaged);
    }
    // Foreign keys change what a statement needs (the tables it refers to): on from the start.
    bool corrupt = false;
    // SQLite ignores this setting inside a transaction, so it has to come before the rehearsal
    // begins one.
    if (!store->execute(StoreSql::useForeignKeys, &problem))
        return refuse(problem, store->isCorrupt());
    if (!store->rehearseOpening(version, &corrupt, &problem))
        return refuse(corrupt ? tr("The conversation store %1 is damaged: %2.").arg(path, problem) : problem, corrupt);

    // Everything that could refuse the file has passed: from here on it is written to.
    const bool updates = version < StoreSql::schemaVersion;
    // A new file has version 0 and nothing worth keeping, so it is updated without a copy.
    const bool keepsCopy = updates && version > 0;
    const QString copyPath = path + QStringLiteral(".before-update");
    if (keepsCopy && !store->copyTo(copyPath, error))
        return nullptr;
    // An updated file must also pass the page check again: a damage the first check could not
    // see (a free-list page pointing past the end) can show only once the update has used it.
    bool updatedPagesDamaged = false;
    // Each part runs only if those before it succeeded, so `problem` holds the first failure. A
    // file already at the current version gets just the first two steps, a new one also gets the
    // schema, and an older one is in addition read back and checked again.
    const bool ready = store->useWal(&problem) && store->execute(StoreSql::useSynchronous, &problem) &&
        (!updates || store->update(version, &problem)) && (!keepsCopy || store->prepareAndRead(&problem)) &&
        (!keepsCopy || store->checkPages(&problem, &updatedPagesDamaged));
    if (!ready && keepsCopy) {
        // The copy takes the file's place again, with the log it had.
        store.reset();
        // Called after the connection is closed, so nothing holds the files being swapped. With no
        // copy under a suffix, as for a file that came without a log, removing the updated one is
        // all there is to do.
        const auto putBack = [&](const QString& suffix) {
            QFile::remove(path + suffix);
            return !QFileInfo::exists(copyPath + suffix) ||
                std::rename(QFile::encodeName(copyPath + suffix).constData(),
                            QFile::encodeName(path + suffix).constData()) == 0;
        };
        // This index describes the log of the updated file; SQLite builds a new one from the log
        // that is put back.
        QFile::remove(path + QStringLiteral("-shm"));
        // The log goes first and the database last; if the log cannot be put back, the database is
        // not touched and its copy stays at `copyPath`.
        const bool restored = putBack(QStringLiteral("-wal")) && putBack(QString());
        setError(error,
                 restored ? tr("The conversation store %1 could not be updated (%2); it is back as it was.")
                                .arg(path, problem)
                          : tr("The conversation store %1 could not be updated (%2); it is kept as it was "
                               "in %3.")
                                .arg(path, problem, copyPath));
        return nullptr;
    }
    if (!ready) {
        setError(error, problem);
        return nullptr;
    }
    if (keepsCopy) {
        QFile::remove(copyPath);
        QFile::remove(copyPath + QStringLiteral("-wal"));
    }
    // Checkpoints move to their own thread; without it SQLite's automatic ones stay on.
    store->m_checkpointer = std::make_unique<WalCheckpointer>(QFile::encodeName(path));
    if (store->m_checkpointer->isRunning() && !store->execute(StoreSql::noAutomaticCheckpoints, error))
        return nullptr;
    return store;
}

std::unique_ptr<StoreDatabase> StoreDatabase::openReadOnly(const QString& path, int busyTimeoutMs, QString* error)
{
    if (!QFileInfo(path).isFile()) {
        setError(error, tr("The conversation store %1 does not exist.").arg(path));
        return nullptr;
    }
    // Without a log to read, the file is opened as immutable, so that not even an empty log and
    // its index are made beside it; with one, SQLite needs the index to read the log.
    const QFileInfo log(path + QStringLiteral("-wal"));
    // An empty log counts as none. Encoding the path as a URL keeps a `?` or `#` in the file's own
    // name from being taken for the start of the query, where `immutable=1` must stand.
    const QByteArray name = log.exists() && log.size() > 0
        ? QFile::encodeName(path)
        : QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded() + "?immutable=1";
    std::unique_ptr<StoreDatabase> store =
        connect(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, path, true, busyTimeoutMs, error);
    if (!store)
        return nullptr;
    // The version is kept because the file is not updated here: the read methods choose queries by
    // it. No page check is made, so a damaged file can still be opened as long as this read works.
    if (!readInteger(store->m_db, StoreSql::readUserVersion, &store->m_version)) {
        setError(error, describe(store->m_db, path));
        return nullptr;
    }
    if (store->m_version < 1 || store->m_version > StoreSql::schemaVersion) {
        setError(error, tr("The file %1 is not a conversation store this version of Ondrel reads.").arg(path));
        return nullptr;
    }
    return store;
}

// `name` is what SQLite opens, an encoded path or a URI; `path` is what error texts show. Once the
// store is built it owns the connection, so callers can return early and the destructor closes it.
std::unique_ptr<StoreDatabase> StoreDatabase::connect(const QByteArray& name, int flags, const QString& path,
                                                      bool readOnly, int busyTimeoutMs, QString* error)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(name.constData(), &db, flags, nullptr) != SQLITE_OK) {
        setError(error, db ? describe(db, path) : tr("The conversation store %1 could not be opened.").arg(path));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<StoreDatabase> store(new StoreDatabase(db, path, readOnly));
    store->setBusyTimeout(busyTimeoutMs);
    return store;
}

std::unique_ptr<StoreDatabase> StoreDatabase::openAnotherWriter(const QString& path, int busyTimeoutMs, QString* error)
{
    // Without SQLITE_OPEN_CREATE, a file that has gone missing is an error here and not a new
    // empty store.
    std::unique_ptr<StoreDatabase> store =
        connect(QFile::encodeName(path), SQLITE_OPEN_READWRITE, path, false, busyTimeoutMs, error);
    if (!store)
        return nullptr;
    // The first connection's checkpointer (or its automatic checkpoints) folds this one's commits in.
    if (!store->execute(StoreSql::useForeignKeys, error) || !store->execute(StoreSql::useSynchronous, error) ||
        !store->execute(StoreSql::noAutomaticCheckpoints, error))
        return nullptr;
    return store;
}

// To be called on the store that open() returned. One from openAnotherWriter() has no
// checkpointer, so its own commit() asks for nothing and this does nothing on it.
void StoreDatabase::noteCommitElsewhere()
{
    if (m_checkpointer)
        m_checkpointer->request();
}

// Takes ownership of `db`; the destructor closes it.
StoreDatabase::StoreDatabase(sqlite3* db, const QString& path, bool readOnly)
    : m_db(db)
    , m_path(path)
    , m_readOnly(readOnly)
{ }

bool StoreDatabase::isCorrupt() const
{
    // The low byte is the primary code and the higher bits say more. SQLITE_CORRUPT_INDEX is 779,
    // and 779 & 0xff is 11, SQLITE_CORRUPT.
    return (sqlite3_extended_errcode(m_db) & 0xff) == SQLITE_CORRUPT;
}

// Both out parameters must be given. A false result with `*damaged` false means the check could
// not run, for example because of a lock, and says nothing about the pages.
bool StoreDatabase::checkPages(QString* problem, bool* damaged)
{
    SqliteStatement check(m_db, StoreSql::quickCheck);
    if (!check.isValid() || check.step() != SQLITE_ROW) {
        *damaged = isCorrupt();
        *problem = *damaged ? QString::fromUtf8(sqlite3_errmsg(m_db)) : describe(m_db, m_path);
        return false;
    }
    *problem = check.text(0);
    *damaged = *problem != QLatin1String("ok");
    // SQLite may put this heading before the first finding; it is cut so that the finding fits
    // into the caller's sentence. Just the first row is read, so further findings are not
    // reported.
    problem->remove(QStringLiteral("*** in database main ***\n"));
    return !*damaged;
}

// Everything opening does, in a transaction that is rolled back: the steps that bring the file up
// to date, every statement the store uses prepared, and the conversations read. Changed pages stay
// in memory meanwhile (and a file not in WAL mode keeps its journal there), so that a file
// refused here has had nothing written to it or beside it.
bool StoreDatabase::rehearseOpening(qint64 version, bool* corrupt, QString* error)
{
    *corrupt = false;
    SqliteStatement journal(m_db, StoreSql::readJournalMode);
    if (!journal.isValid() || journal.step() != SQLITE_ROW) {
        *corrupt = isCorrupt();
        return fail(error);
    }
    const bool inWal = journal.text(0) == QLatin1String("wal");
    // Ends the query before the journal mode changes, since SQLite cannot change it while a
    // statement is still reading.
    journal.reset();
    if ((!inWal && !execute(StoreSql::useMemoryJournal, error)) || !execute(StoreSql::noCacheSpill, error) ||
        !execute(StoreSql::beginDeferred, error)) {
        *corrupt = isCorrupt();
        return false;
    }
    bool ok = true;
    // For a file at the current version the list is empty, and the rehearsal is just the preparing
    // and reading below.
    for (const char* sql : updateSteps(version)) {
        if (!(ok = execute(sql, error)))
            break;
    }
    ok = ok && prepareAndRead(error);
    *corrupt = !ok && isCorrupt();
    // open() puts its own sentence about damage around this text, so the bare SQLite message
    // replaces the full one. It is read before rollback() runs another statement.
    if (*corrupt)
        setError(error, QString::fromUtf8(sqlite3_errmsg(m_db)));
    // The transaction must end before the journal mode is set back, because SQLite refuses to
    // change it inside one. Passing null keeps the text in `*error` as it is.
    rollback();
    execute(StoreSql::cacheSpill, nullptr);
    if (!inWal)
        execute(StoreSql::useDeleteJournal, nullptr);
    return ok;
}

// The one list used by both the rehearsal and the real update, so what was tried is what is then
// run.
std::vector<const char*> StoreDatabase::updateSteps(qint64 version)
{
    // A new file gets the first layout, then every file is brought to the current one.
    std::vector<const char*> steps;
    if (version == 0)
        steps.assign(std::begin(StoreSql::createSchema), std::end(StoreSql::createSchema));
    // migrations[n - 1] leads from version n to n + 1. A file of version 3 starts at
    // migrations[2]; a new one, version 0, is raised to 1 and runs migrations[0] onward after the
    // first layout; one at the current version adds nothing.
    for (qint64 from = std::max<qint64>(version, 1); from < StoreSql::schemaVersion; ++from) {
        const StoreSql::MigrationStep& step = StoreSql::migrations[from - 1];
        steps.insert(steps.end(), step.statements, step.statements + step.count);
    }
    return steps;
}

// All in one transaction, so that a file is either updated whole or left as it was.
bool StoreDatabase::update(qint64 version, QString* error)
{
    return runInTransaction(updateSteps(version), error);
}

// Begins a transaction of its own, and SQLite does not nest them, so the caller must have ended or
// rolled back any open one first.
bool StoreDatabase::rebuildSearchIndexes(QString* error)
{
    return runInTransaction({std::begin(StoreSql::rebuildSearchIndexes), std::end(StoreSql::rebuildSearchIndexes)},
                            error);
}

bool StoreDatabase::runInTransaction(const std::vector<const char*>& steps, QString* error)
{
    if (!begin(error))
        return false;
    for (const char* sql : steps) {
        // `*error` keeps the message of the step that failed, since rollback() reports none.
        if (!execute(sql, error)) {
            rollback();
            return false;
        }
    }
    return commit(error);
}

bool StoreDatabase::prepareAndRead(QString* error)
{
    for (const char* sql : StoreSql::statementsInUse) {
        // Compiling a statement makes SQLite look up its tables and columns, so a missing one
        // shows here without the statement being run.
        if (!SqliteStatement(m_db, sql).isValid()) {
            setError(error,
                     tr("The conversation store %1 lacks what this version of Ondrel reads and writes: %2.")
                         .arg(m_path, QString::fromUtf8(sqlite3_errmsg(m_db))));
            return false;
        }
    }
    // The rows as open() reads them, every column decoded.
    SqliteStatement select(m_db, StoreSql::selectConversations);
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        select.uuid(0);
        select.text(1);
        select.dateTime(2);
        select.dateTime(3);
    }
    return finish(select, rc == SQLITE_DONE, error);
}

namespace {

// A byte-for-byte copy, on the disk before it returns.
bool copyFile(const QString& from, const QString& to)
{
    // QFile::copy() does not overwrite, so a copy left from an earlier attempt has to go first.
    QFile::remove(to);
    if (!QFile::copy(from, to))
        return false;
    const int descriptor = ::open(QFile::encodeName(to).constData(), O_RDONLY);
    const bool synced = descriptor >= 0 && ::fsync(descriptor) == 0;
    if (descriptor >= 0)
        ::close(descriptor);
    return synced;
}

}  // namespace

// The file and its log as they are, under a read transaction, so that no other connection changes
// them meanwhile; put back in place, they are the file exactly as it was.
bool StoreDatabase::copyTo(const QString& copyPath, QString* error)
{
    QString why;
    // A deferred transaction starts reading with its first query, which is why a count whose
    // result is not used follows it.
    bool ok = execute(StoreSql::beginDeferred, &why) && execute(StoreSql::countSchemaObjects, &why);
    const QString log = m_path + QStringLiteral("-wal");
    if (ok) {
        // A log left from an earlier copy must not stay: if the store has no log now, putBack()
        // would later pair the stale one with this copy.
        QFile::remove(copyPath + QStringLiteral("-wal"));
        ok =
            copyFile(m_path, copyPath) && (!QFileInfo::exists(log) || copyFile(log, copyPath + QStringLiteral("-wal")));
        if (!ok)
            why = tr("the disk may be full");
    }
    rollback();
    if (!ok) {
        QFile::remove(copyPath);
        QFile::remove(copyPath + QStringLiteral("-wal"));
        setError(error,
                 tr("The conversation store %1 needs an update, but a copy of it could not be kept in %2 "
                    "first (%3); it is left as it was.")
                     .arg(m_path, copyPath, why));
    }
    return ok;
}

// Members are destroyed after this body has run, too late for sqlite3_close(), so each cached
// statement is reset by hand. A new cached statement needs its line here too, or the connection
// stays open.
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
    m_rankChunks.reset();
    // The checkpointer's connection closes first, so this last one folds the log into the file.
    m_checkpointer.reset();
    sqlite3_close(m_db);
}

// How long SQLite keeps retrying when another connection holds a lock before it reports busy; zero
// or less turns the waiting off.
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
    // SQLite does not fail when it cannot switch; it answers with the mode still in force, so the
    // answer has to be compared.
    if (mode != QLatin1String("wal")) {
        setError(error,
                 tr("The conversation store %1 cannot use write-ahead logging (journal mode %2).").arg(m_path, mode));
        return false;
    }
    return finish(pragma, pragma.run(), error);
}

// `sql` counts just when the slot is filled, so a slot must get the same text on every call. The
// version-dependent readers keep to this because m_readOnly and m_version do not change once the
// store is open. A statement that failed to compile is tried again on the next call.
SqliteStatement& StoreDatabase::statement(std::unique_ptr<SqliteStatement>& slot, const char* sql)
{
    if (!slot || !slot->isValid())
        slot = std::make_unique<SqliteStatement>(m_db, sql);
    return *slot;
}

// Resetting on success and on failure alike makes a cached statement ready for its next use and
// ends the read it may hold.
bool StoreDatabase::finish(SqliteStatement& statement, bool ok, QString* error)
{
    if (!ok)
        fail(error);  // read the message before reset() replaces it
    statement.reset();
    return ok;
}

// Always returns false so that callers can return it directly. m_lastFailure is set here and not
// cleared by later successes, so failedOnContents() has meaning right after a call that failed.
bool StoreDatabase::fail(QString* error)
{
    m_lastFailure = sqlite3_extended_errcode(m_db);
    setError(error, describe(m_db, m_path));
    return false;
}

bool StoreDatabase::failedOnContents() const
{
    // As in isCorrupt(), the low byte gives the primary code: SQLITE_CONSTRAINT_UNIQUE, 2067,
    // becomes 19, SQLITE_CONSTRAINT.
    const int code = m_lastFailure & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_CONSTRAINT;
}

// Rows go to `row` as they are read, so on a false result the caller may already have received
// some. `row` must not call the same read method on this store: it would bind and step the
// statement this loop is still using.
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
    while ((rc = select.step()) == SQLITE_ROW)
        row(readRow(select));
    return finish(select, rc == SQLITE_DONE, error);
}

namespace {

// Shared by the full query and the lookup by rowid, so both must give these columns in this order.
StoreDatabase::ConversationRow conversationRow(const SqliteStatement& s)
{
    return {s.uuid(0), s.text(1), s.dateTime(2), s.dateTime(3)};
}

StoreDatabase::MessageRow messageRow(const SqliteStatement& s)
{
    return {s.uuid(0), s.text(1), s.text(2), s.dateTime(3)};
}

// Reads, one at a time with `select` (?1: the rowid), the rows whose rowids the queries list (?1:
// `owner`, when given): a row that cannot be read is left out, and so are the rowids after a
// failure in a list. Returns false, with the first failure, when anything was left out.
template <typename Row, typename Read>
bool readEachRow(sqlite3* db, std::initializer_list<const char*> rowidQueries, const char* select, const QUuid* owner,
                 Read readRow, const std::function<void(const Row&)>& row, QString* firstFailure)
{
    bool complete = true;
    // The message is taken at the first failure, right after the SQLite call that caused it; later
    // ones just keep the result false.
    const auto failed = [&] {
        if (complete)
            *firstFailure = QString::fromUtf8(sqlite3_errmsg(db));
        complete = false;
    };
    std::vector<qint64> rowids;
    for (const char* query : rowidQueries) {
        SqliteStatement list(db, query);
        if (!list.isValid()) {
            failed();
            // The other lists are still tried: with two of them, one may reach rows the damaged
            // one cannot.
            continue;
        }
        if (owner)
            list.bind(1, *owner);
        int rc;
        while ((rc = list.step()) == SQLITE_ROW)
            rowids.push_back(list.int64(0));
        if (rc != SQLITE_DONE)
            failed();
    }
    // Lists may overlap. From 1, 3 and 3, 2, 1 comes 1, 2, 3, so each row is handed over once, in
    // rowid order and not in the order of the normal query.
    std::sort(rowids.begin(), rowids.end());
    rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
    SqliteStatement one(db, select);
    if (!one.isValid()) {
        failed();
        return false;
    }
    for (const qint64 rowid : rowids) {
        one.bind(1, rowid);
        // A listed rowid with no row behind it counts as a failure too, since an index may name a
        // row the table no longer yields.
        if (one.step() == SQLITE_ROW)
            row(readRow(one));
        else
            failed();
        // A statement must be reset before it can be bound again, also after a failed step, so
        // that one bad row does not stop the next.
        one.reset();
    }
    return complete;
}

}  // namespace

bool StoreDatabase::readConversations(const std::function<void(const ConversationRow&)>& row, QString* error)
{
    // A writable store stops at the first error, so a partial read is not mistaken for the whole;
    // a read-only one collects what it can row by row.
    if (!m_readOnly)
        return readRows(m_selectConversations, StoreSql::selectConversations, nullptr, conversationRow, row, error);
    // By the table, and by its index in case the table's own pages that list rows are damaged.
    QString failure;
    if (readEachRow(m_db, {StoreSql::conversationRowids, StoreSql::conversationRowidsByIndex},
                    StoreSql::selectConversationByRowid, nullptr, conversationRow, row, &failure))
        return true;
    setError(error, tr("Some conversations of the store %1 could not be read: %2.").arg(m_path, failure));
    return false;
}

bool StoreDatabase::readMessages(const QUuid& conversation, const std::function<void(const MessageRow&)>& row,
                                 QString* error)
{
    if (!m_readOnly)
        return readRows(m_selectMessages, StoreSql::selectMessagesOfConversation, &conversation, messageRow, row,
                        error);
    QString failure;
    if (readEachRow(m_db, {StoreSql::messageRowidsOfConversation}, StoreSql::selectMessageByRowid, &conversation,
                    messageRow, row, &failure))
        return true;
    setError(error,
             tr("Some messages of conversation %1 in the store %2 could not be read: %3.")
                 .arg(conversation.toString(QUuid::WithoutBraces), m_path, failure));
    return false;
}

bool StoreDatabase::readDocuments(const QUuid& conversation, const std::function<void(const DocumentRow&)>& row,
                                  QString* error)
{
    const auto read = [](const SqliteStatement& s) {
        return DocumentRow{s.uuid(0), s.text(1), s.dateTime(2), s.int64(3), s.text(4)};
    };
    // m_version is set by openReadOnly() alone and stays 0 in a writable store, which open() has
    // already brought up to date. Without the m_readOnly test, 0 < 4 would choose the old query
    // there. Both queries must give the five columns read above.
    const bool beforeVersion4 = m_readOnly && m_version < 4;
    return readRows(m_selectDocuments,
                    beforeVersion4 ? StoreSql::selectDocumentsOfConversationVersion3
                                   : StoreSql::selectDocumentsOfConversation,
                    &conversation, read, row, error);
}

bool StoreDatabase::readSources(const QUuid& conversation, const std::function<void(const SourceRow&)>& row,
                                QString* error)
{
    if (m_readOnly && m_version < 3)
        return true;  // a file of an older version, read as it is: no sources yet
    const auto read = [](const SqliteStatement& s) {
        // A null chunk id marks a source whose chunk was removed: the file name in column 7 is all
        // that is used, and columns 2 to 6 are not read.
        if (s.isNull(1))
            return SourceRow{s.uuid(0), MessageSource::removedFrom(s.text(7))};
        return SourceRow{s.uuid(0), {s.uuid(1), s.uuid(2), s.text(3), s.int64(4), s.text(5), s.int64(6)}};
    };
    return readRows(m_selectSources, readsOlderFile() ? StoreSql::selectSourcesOfConversationVersion4
                                                      : StoreSql::selectSourcesOfConversation,
                    &conversation, read, row, error);
}

bool StoreDatabase::readChunks(const QUuid& document, const std::function<void(const ChunkRow&)>& row, QString* error)
{
    const auto read = [](const SqliteStatement& s) {
        return ChunkRow{s.uuid(0), s.text(1), s.int64(2), s.blob(3), s.int64(4)};
    };
    return readRows(m_selectChunks,
                    readsOlderFile() ? StoreSql::selectChunksOfDocumentVersion4 : StoreSql::selectChunksOfDocument,
                    &document, read, row, error);
}

// Adds to `ranked` and `scores` without clearing them, one entry each per row, so index i means
// the same chunk in both if they start out equally long. After a failure they may hold part of the
// result.
bool StoreDatabase::rankChunks(const QUuid& document, const QString& matchExpression, QList<QUuid>* ranked,
                               QString* error, QList<double>* scores)
{
    SqliteStatement& select = statement(m_rankChunks, StoreSql::rankChunksOfDocument);
    if (!select.isValid())
        return fail(error);
    select.bind(1, matchExpression);
    select.bind(2, document);
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        ranked->append(select.uuid(0));
        // SQLite's BM25 value is smaller for a better match, so the sign is turned: -2.5 becomes
        // 2.5 and ranks above 1.0.
        if (scores)
            scores->append(-select.real(1));
    }
    return finish(select, rc == SQLITE_DONE, error);
}

bool StoreDatabase::begin(QString* error)
{
    return execute(StoreSql::begin, error);
}

bool StoreDatabase::commit(QString* error)
{
    if (!execute(StoreSql::commit, error))
        return false;
    // Asked for after the commit has succeeded, as a checkpoint can move nothing but committed
    // pages into the file.
    if (m_checkpointer)
        m_checkpointer->request();
    return true;
}

void StoreDatabase::rollback()
{
    // Some errors make SQLite roll back by itself. A ROLLBACK would then fail, and fail() would
    // overwrite the code that failedOnContents() is about to be asked for.
    if (!sqlite3_get_autocommit(m_db))
        execute(StoreSql::rollback, nullptr);
}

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

// Runs several statements: the message, the removal of its old sources, then one insert per
// source. A failure leaves the earlier ones done, so call it between begin() and commit() and roll
// back when it returns false.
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

    // Old sources are removed first because the new list may be shorter: going from three to one
    // would otherwise leave positions 1 and 2 behind.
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
        // Stored as NULL with the file name kept, which is the form readSources() recognizes as
        // removed.
        if (sources[position].isRemoved())
            insert.bindNull(3);
        else
            insert.bind(3, sources[position].chunkID);
        insert.bind(4, sources[position].fileName);
        if (!finish(insert, insert.run(), error))
            return false;
    }
    return true;
}

bool StoreDatabase::write(const MarlixDocument& document, QString* error)
{
    // A null id stands for "no conversation" and is written as NULL further down.
    return writeDocument(documentRow(document), document.conversation() ? document.conversation()->id() : QUuid(),
                         error);
}

bool StoreDatabase::write(const DocumentChunk& chunk, QString* error)
{
    return writeChunk(chunkRow(chunk), chunk.document() ? chunk.document()->id() : QUuid(), error);
}

StoreDatabase::DocumentRow StoreDatabase::documentRow(const MarlixDocument& document)
{
    return {document.id(), document.fileName(), document.addedAt(), document.pageCount(), document.embeddingModel()};
}

StoreDatabase::ChunkRow StoreDatabase::chunkRow(const DocumentChunk& chunk)
{
    return {chunk.id(), chunk.text(), chunk.index(), chunk.embeddingData(), chunk.page()};
}

bool StoreDatabase::writeDocument(const DocumentRow& document, const QUuid& conversation, QString* error)
{
    SqliteStatement& upsert = statement(m_upsertDocument, StoreSql::upsertDocument);
    if (!upsert.isValid())
        return fail(error);
    upsert.bind(1, document.id);
    // NULL and not an id of zeros, which foreign keys would look for among the conversations.
    if (!conversation.isNull())
        upsert.bind(2, conversation);
    else
        upsert.bindNull(2);
    upsert.bind(3, document.fileName);
    upsert.bind(4, document.addedAt);
    upsert.bind(5, document.pageCount);
    upsert.bind(6, document.embeddingModel);
    return finish(upsert, upsert.run(), error);
}

bool StoreDatabase::writeChunk(const ChunkRow& chunk, const QUuid& document, QString* error)
{
    // Handles a missing owner as writeDocument() does, so a chunk without a document gets NULL
    // there.
    SqliteStatement& upsert = statement(m_upsertChunk, StoreSql::upsertChunk);
    if (!upsert.isValid())
        return fail(error);
    upsert.bind(1, chunk.id);
    if (!document.isNull())
        upsert.bind(2, document);
    else
        upsert.bindNull(2);
    upsert.bind(3, chunk.text);
    upsert.bind(4, chunk.index);
    upsert.bind(5, chunk.embeddingData);
    upsert.bind(6, chunk.page);
    return finish(upsert, upsert.run(), error);
}

// An id that matches no row is no error in SQLite. Outside begin() and commit() the delete is
// committed by itself but asks for no checkpoint, so it stays in the log until a later one.
bool StoreDatabase::deleteConversation(const QUuid& id, QString* error)
{
    SqliteStatement& remove = statement(m_deleteConversation, StoreSql::deleteConversation);
    if (!remove.isValid())
        return fail(error);
    remove.bind(1, id);
    return finish(remove, remove.run(), error);
}

bool StoreDatabase::deleteDocument(const QUuid& id, QString* error)
{
    SqliteStatement& remove = statement(m_deleteDocument, StoreSql::deleteDocument);
    if (!remove.isValid())
        return fail(error);
    remove.bind(1, id);
    return finish(remove, remove.run(), error);
}
