#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>

struct sqlite3;

// A fresh temporary directory with a store path in it, and direct SQL access to the file so
// tests can check (or damage) what is on disk independently of the code under test.
class StoreTest : public ::testing::Test {
protected:
    QString storePath() const { return m_dir.filePath(QStringLiteral("store.sqlite")); }
    QString dirPath() const { return m_dir.path(); }

    QTemporaryDir m_dir;
};

// One SQLite connection of the test's own, closed on destruction.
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
// Runs the event loop until `done` holds or `timeoutMs` passes; returns `done()`.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000);
