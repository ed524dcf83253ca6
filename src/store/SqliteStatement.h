#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

struct sqlite3;
struct sqlite3_stmt;

// One prepared SQLite statement. Values are always bound, never spliced into the SQL text.
// UUIDs are stored as their 16 RFC 4122 bytes; dates as milliseconds since the Unix epoch (UTC).
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool isValid() const { return m_statement != nullptr; }

    // Parameters count from 1, as in SQLite.
    void bind(int parameter, const QUuid& value);
    void bind(int parameter, const QString& value);
    void bind(int parameter, qint64 value);
    void bind(int parameter, const QDateTime& value);
    void bind(int parameter, const QByteArray& value);
    void bindNull(int parameter);

    // Runs one step: SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Steps until done; false on an error.
    bool run();
    // Clears bindings and rewinds for the next use.
    void reset();

    // Columns count from 0.
    bool isNull(int column) const;
    QUuid uuid(int column) const;
    QString text(int column) const;
    qint64 int64(int column) const;
    double real(int column) const;
    QDateTime dateTime(int column) const;
    QByteArray blob(int column) const;

private:
    sqlite3_stmt* m_statement = nullptr;
};
