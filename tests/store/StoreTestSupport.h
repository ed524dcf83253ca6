#pragma once

#include "EventLoop.h"
#include "StoreFixture.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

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
    // Gives an empty file the layout of schema `version` as that version left it, in WAL mode:
    // the first layout, then the update steps up to it.
    void createLayout(int version);
    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

QByteArray idBytes(const QUuid& id);

// A store file as an earlier version left it, written by SQL: the first layout and the steps up to
// `version`, then `extraStatement` when given, then the rows the test adds, in the columns those
// layouts have (the same for conversations, messages, documents and chunks in versions 2 and 3).
class OlderStore {
public:
    OlderStore(const QString& path, int version, const char* extraStatement = nullptr);

    void conversation(const QUuid& id, const char* title);
    void message(const QUuid& id, const QUuid& conversation, const char* role, const char* text, qint64 time);
    void document(const QUuid& id, const QUuid& conversation, const char* fileName, qint64 time, int pages);
    void chunk(const QUuid& document, const char* text, int index, const std::vector<double>& embedding);

private:
    RawStore m_raw;
};
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);

// The pages of a closed store file (its log folded in), for tests that damage them as a disk or
// a crash would: the page size, and where the b-tree of a table or an index starts.
struct StorePages {
    qint64 pageSize = 0;
    qint64 root = 0;  // page number, from 1

    qint64 offset(qint64 page) const { return (page - 1) * pageSize; }
};
StorePages storePages(const QString& path, const char* tableOrIndex);
// The child pages of an interior table page, left to right.
QList<qint64> childPages(const QByteArray& file, const StorePages& pages, qint64 page);
// The number of cells of a b-tree page.
int cellCount(const QByteArray& file, const StorePages& pages, qint64 page);
