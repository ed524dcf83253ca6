/*
 * Opens a separate SQLite connection to a store file, runs test SQL on it, and reads or writes
 * whole files. Queries that yield a value go through one helper that prepares, binds, steps once
 * and finalizes, while a small reader converts column 0. Errors become test failures, and a failed
 * query then returns a default value so that the caller can go on.
 */
#include "StoreTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <sqlite3.h>

RawStore::RawStore(const QString& path)
{
    // Without SQLITE_OPEN_CREATE a missing file is a failure, so the store must already have been
    // made.
    EXPECT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK)
        << sqlite3_errmsg(m_db);
    sqlite3_busy_timeout(m_db, 2000);
}

RawStore::~RawStore()
{
    sqlite3_close_v2(m_db);
}

void RawStore::exec(const char* sql)
{
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(m_db, sql, nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
}

namespace {

template <typename Result, typename Read>
Result single(sqlite3* db, const char* sql, const QByteArray& parameter, Read read)
{
    sqlite3_stmt* statement = nullptr;
    Result result{};
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return result;
    }
    // Only a null array means "no parameter"; an empty but non-null one is still bound, as a
    // zero-length blob.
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

QByteArray readFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // ASSERT needs a void function and returns from this one only; the calling test runs on unless
    // it checks for the failure.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}
