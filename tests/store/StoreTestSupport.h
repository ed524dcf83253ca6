#pragma once

#include "EventLoop.h"
#include "StoreFixture.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>

struct sqlite3;

// Direct SQL access to a store file (StoreTest makes its folder), so tests can check (or
// damage) what is on disk independently of the code under test: one SQLite connection of
// the test's own, closed on destruction.
class RawStore {
public:
    explicit RawStore(const QString& path);
    ~RawStore();
    RawStore(const RawStore&) = delete;
    RawStore& operator=(const RawStore&) = delete;

    // Runs `sql`; fails the current test on an error.
    void exec(const char* sql);
    // The single integer result of `sql`, with an optional blob parameter ?1.
    qint64 integer(const char* sql, const QByteArray& parameter = {});
    QString text(const char* sql, const QByteArray& parameter = {});
    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

QByteArray idBytes(const QUuid& id);
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);
