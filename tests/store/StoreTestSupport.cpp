/*
 * Gives the store tests access to a store file that bypasses the store's own classes: plain SQL,
 * whole-file reads and writes, and enough of SQLite's page format to find b-tree pages. OlderStore
 * builds on RawStore to write a file in an earlier layout, and storePages() uses it to look up a
 * root page. The page functions after that work on bytes the caller has already read, without a
 * connection. Failed checks are reported to the running test, not returned, so a caller may go on
 * with 0 or an empty value.
 */
#include "StoreTestSupport.h"

#include "store/EmbeddingCodec.h"
#include "store/StoreSql.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <sqlite3.h>

RawStore::RawStore(const QString& path)
{
    // Without SQLITE_OPEN_CREATE a missing file is an error, so a wrong path cannot quietly become
    // a new, empty store.
    EXPECT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK)
        << sqlite3_errmsg(m_db);
    // Waits up to 2 seconds for a lock, since a test may have the same file open in a
    // StoreContext.
    sqlite3_busy_timeout(m_db, 2000);
}

RawStore::~RawStore()
{
    sqlite3_close_v2(m_db);
}

void RawStore::exec(const char* sql)
{
    char* message = nullptr;
    // SQLite allocates the message, hence the sqlite3_free() below, which accepts null. The null
    // check is needed because a null char pointer must not be streamed.
    EXPECT_EQ(sqlite3_exec(m_db, sql, nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
}

void RawStore::createLayout(int version)
{
    exec("PRAGMA journal_mode = WAL");
    for (const char* sql : StoreSql::createSchema)
        exec(sql);
    // migrations[0] leads from version 1 to 2, so version 1 runs no step and version 3 runs steps
    // 0 and 1.
    for (int step = 0; step + 2 <= version; ++step)
        for (std::size_t i = 0; i < StoreSql::migrations[step].count; ++i)
            exec(StoreSql::migrations[step].statements[i]);
    // The statements must set the version themselves; nothing here does it for them.
    EXPECT_EQ(integer("PRAGMA user_version"), version);
}

namespace {

// Runs `sql` and reads its first row only. On an error or when there is no row, the test fails and
// the result is 0 or an empty string. `read` must return a copy, because column data is gone after
// sqlite3_finalize().
template <typename Result, typename Read>
Result single(sqlite3* db, const char* sql, const QByteArray& parameter, Read read)
{
    sqlite3_stmt* statement = nullptr;
    Result result{};
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return result;
    }
    // The default argument is a null array and binds nothing.
    if (!parameter.isNull())
        sqlite3_bind_blob(statement, 1, parameter.constData(), int(parameter.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW)
        result = read(statement);
    else
        ADD_FAILURE() << sql << ": no row (" << sqlite3_errmsg(db) << ")";
    sqlite3_finalize(statement);
    return result;
}

}  // namespace

qint64 RawStore::integer(const char* sql, const QByteArray& parameter)
{
    return single<qint64>(m_db, sql, parameter, [](sqlite3_stmt* s) { return sqlite3_column_int64(s, 0); });
}

QString RawStore::text(const char* sql, const QByteArray& parameter)
{
    return single<QString>(m_db, sql, parameter, [](sqlite3_stmt* s) {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0));
    });
}

QByteArray idBytes(const QUuid& id)
{
    return id.toRfc4122();
}

// The comma expression first writes an empty file and then yields the path, because RawStore opens
// only files that exist. Whatever was at that path is lost.
OlderStore::OlderStore(const QString& path, int version, const char* extraStatement)
    : m_raw((writeFile(path, {}), path))
{
    m_raw.createLayout(version);
    if (extraStatement)
        m_raw.exec(extraStatement);
}

// Values go in by position, so they must match the table's columns in number and order. The title
// is pasted into the SQL as it is and must not contain a single quote; the same holds for the
// texts in the methods below.
void OlderStore::conversation(const QUuid& id, const char* title)
{
    m_raw.exec(("INSERT INTO conversation VALUES (x'" + idBytes(id).toHex() + "', '" + title +
                "', 1700000000123, 1700000100456)")
                   .constData());
}

void OlderStore::message(const QUuid& id, const QUuid& conversation, const char* role, const char* text, qint64 time)
{
    m_raw.exec(("INSERT INTO chat_message VALUES (x'" + idBytes(id).toHex() + "', x'" + idBytes(conversation).toHex() +
                "', '" + role + "', '" + text + "', " + QByteArray::number(time) + ")")
                   .constData());
}

void OlderStore::document(const QUuid& id, const QUuid& conversation, const char* fileName, qint64 time, int pages)
{
    m_raw.exec(("INSERT INTO marlix_document VALUES (x'" + idBytes(id).toHex() + "', x'" +
                idBytes(conversation).toHex() + "', '" + fileName + "', " + QByteArray::number(time) + ", " +
                QByteArray::number(pages) + ")")
                   .constData());
}

// The chunk's id is random and not returned; a test can tell chunks apart by document and index.
void OlderStore::chunk(const QUuid& document, const char* text, int index, const std::vector<double>& embedding)
{
    m_raw.exec(("INSERT INTO document_chunk VALUES (x'" + idBytes(QUuid::createUuid()).toHex() + "', x'" +
                idBytes(document).toHex() + "', '" + text + "', " + QByteArray::number(index) + ", x'" +
                encodeEmbedding(embedding).toHex() + "')")
                   .constData());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// A failed ASSERT leaves only this function; the calling test runs on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

namespace {

// Bytes 0x01 0x2C give 1 * 256 + 44 = 300. The cast to quint8 keeps bytes from 0x80 up from
// counting as negative where char is signed. The value must fit an int.
int bigEndian(const QByteArray& bytes, qint64 at, int size)
{
    int value = 0;
    for (int i = 0; i < size; ++i)
        value = value * 256 + quint8(bytes[at + i]);
    return value;
}

// A b-tree page's header starts after the file header on page 1.
qint64 headerOf(const StorePages& pages, qint64 page)
{
    return pages.offset(page) + (page == 1 ? 100 : 0);
}

}  // namespace

StorePages storePages(const QString& path, const char* tableOrIndex)
{
    RawStore raw(path);
    StorePages pages;
    pages.pageSize = raw.integer("PRAGMA page_size");
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw.handle(), "SELECT rootpage FROM sqlite_schema WHERE name = ?1", -1, &statement, nullptr);
    // SQLITE_STATIC makes no copy, which is enough as the name outlives the statement.
    sqlite3_bind_text(statement, 1, tableOrIndex, -1, SQLITE_STATIC);
    if (sqlite3_step(statement) == SQLITE_ROW)
        pages.root = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    EXPECT_GT(pages.root, 0) << tableOrIndex;
    return pages;
}

int cellCount(const QByteArray& file, const StorePages& pages, qint64 page)
{
    return bigEndian(file, headerOf(pages, page) + 3, 2);
}

QList<qint64> childPages(const QByteArray& file, const StorePages& pages, qint64 page)
{
    const qint64 header = headerOf(pages, page);
    EXPECT_EQ(quint8(file[header]), 0x05) << "page " << page << " is not an interior table page";
    QList<qint64> children;
    for (int cell = 0; cell < cellCount(file, pages, page); ++cell) {
        // Two-byte cell pointers follow the 12-byte header of an interior page. On page 1, whose
        // header is at 100, the pointer of cell 2 is at 100 + 12 + 4 = 116.
        const int at = bigEndian(file, header + 12 + 2 * cell, 2);
        // A cell pointer counts from the start of the page, not from its header, which matters on
        // page 1. The cell begins with the child's page number.
        children << bigEndian(file, pages.offset(page) + at, 4);
    }
    // Kept in the header and not in a cell, so a page with n cells has n + 1 children. It holds
    // the largest rowids and therefore comes last.
    children << bigEndian(file, header + 8, 4);  // the right-most child
    return children;
}
