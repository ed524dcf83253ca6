#pragma once

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <stop_token>

struct sqlite3;

// Finds conversations in a store file by the words of a typed text: those whose title, or one of
// whose messages, holds every word (as a word or the start of one), without regard to letter case
// or accents. Reads through a read-only connection of its own, so a search can run on a worker
// thread while the window's context writes; use one object on one thread at a time.
class StoreSearch {
public:
    struct Hit {
        QUuid conversation;
        QUuid firstMessage;  // the earliest matching message; null when only the title matches
    };

    explicit StoreSearch(const QString& path);
    ~StoreSearch();
    StoreSearch(const StoreSearch&) = delete;
    StoreSearch& operator=(const StoreSearch&) = delete;

    // Empty when the file could be opened and searched so far.
    QString error() const { return m_error; }

    // How many hits `find` reports first by default.
    static constexpr int firstResultsCount = 40;

    // The full-text expression for a typed text: each word quoted and taken as a prefix, all of
    // them required. Empty when the text has no words.
    static QString matchExpression(const QString& text);

    // One hit per matching conversation, in no particular order. A text without words finds none.
    // When `firstResults` is given, it is called once with the hits found so far as soon as there
    // are `firstCount` of them (newest messages are read first), before the rest are read; those
    // early hits may name a later matching message than the final ones. Once `stop` is requested
    // (a newer search made this one useless), reading ends soon and the hits so far are returned,
    // without an error.
    QList<Hit> find(const QString& text, const std::function<void(const QList<Hit>&)>& firstResults = {},
                    int firstCount = firstResultsCount, std::stop_token stop = {});
    // A few words of the message around the first match, with "…" where text is left out.
    QString snippet(const QString& text, const QUuid& message);

private:
    sqlite3* m_db = nullptr;
    QString m_error;
};
