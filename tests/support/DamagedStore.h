#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sqlite3.h>

// Damages a closed store file (its log folded in) as a failing disk would: the first byte of the
// first page of `table` ("chat_message", say), which says what kind of page it is, is cleared.
// SQLite's check of the pages then fails, and the rows of that table cannot be read (those of a
// table of one page, or the first ones); the other tables can. Needs SQLite from the target that
// includes it. False when the file has no such table.
inline bool damageTable(const QString& path, const char* table)
{
    sqlite3* db = nullptr;
    qint64 pageSize = 0, root = 0;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT (SELECT page_size FROM pragma_page_size), rootpage FROM sqlite_schema"
                               " WHERE name = ?1",
                               -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, table, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            pageSize = sqlite3_column_int64(statement, 0);
            root = sqlite3_column_int64(statement, 1);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    QFile file(path);
    if (root < 2 || !file.open(QIODevice::ReadWrite) || !file.seek((root - 1) * pageSize))
        return false;
    return file.write(QByteArray(1, '\0')) == 1;
}
