/*
 * Turns typed text into a full-text expression and runs it over a read-only connection, first
 * against conversation titles and then against messages. Both results are merged into one hit per
 * conversation, with the message hits narrowed down to the earliest message. A failure to open is
 * kept in m_error, and find() then returns nothing.
 */
#include "store/StoreSearch.h"

#include "store/SqliteStatement.h"
#include "store/StoreSql.h"

#include <QFile>
#include <QHash>

#include <sqlite3.h>

StoreSearch::StoreSearch(const QString& path)
{
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        m_error = QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : "out of memory");
        return;
    }
    sqlite3_busy_timeout(m_db, 2000);
}

StoreSearch::~StoreSearch()
{
    sqlite3_close(m_db);
}

// For example, `Café bar-2` becomes `"Café"* "bar"* "2"*`. Terms separated by a space must all
// match.
QString StoreSearch::matchExpression(const QString& text)
{
    // The index splits text into runs of letters and digits; so do we, and each word is quoted,
    // so nothing typed is read as the query language.
    QStringList words;
    QString word;
    // The added space ends the last word, so it is stored by the same branch as the others.
    for (const QChar c : text + QLatin1Char(' ')) {
        if (c.isLetterOrNumber() || c.isMark()) {
            word += c;
        } else if (!word.isEmpty()) {
            words << QLatin1Char('"') + word + QStringLiteral("\"*");
            word.clear();
        }
    }
    return words.join(QLatin1Char(' '));
}

namespace {

// Interrupts a statement of the connection once a stop is requested: a single step can take
// long (the full-text index gathers every document of a short prefix first).
int interruptOnStop(void* stop)
{
    // A nonzero result makes SQLite abandon the running step with an interrupt error, which ends
    // the loops in find().
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

}  // namespace

QList<StoreSearch::Hit> StoreSearch::find(const QString& text,
                                          const std::function<void(const QList<Hit>&)>& firstResults, int firstCount,
                                          std::stop_token stop)
{
    const QString expression = matchExpression(text);
    if (expression.isEmpty() || !m_error.isEmpty())
        return {};
    // The handler reads `stop` while this call runs, and is removed before it returns.
    struct ProgressHandler {
        sqlite3* db;
        ProgressHandler(sqlite3* db, std::stop_token* stop)
            : db(db)
        {
            // The handler is called about every 1000 virtual machine instructions. A default token
            // can never be stopped, so it needs no handler.
            if (stop->stop_possible())
                sqlite3_progress_handler(db, 1000, interruptOnStop, stop);
        }
        ~ProgressHandler() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
    } handler(m_db, &stop);
    QList<Hit> hits;
    // Maps a conversation to its index in `hits`, so a title match and later message matches share
    // one entry.
    QHash<QUuid, qsizetype> byConversation;
    SqliteStatement titles(m_db, StoreSql::searchTitles);
    titles.bind(1, expression);
    while (titles.isValid() && !stop.stop_requested() && titles.step() == SQLITE_ROW) {
        byConversation.insert(titles.uuid(0), hits.size());
        hits.append({titles.uuid(0), QUuid()});
    }
    struct Earliest {
        QUuid message;
        qint64 timestamp;
    };
    // Runs parallel to `hits`: entry i belongs to hit i, so both lists must grow together. Title
    // hits start with a null message.
    QList<Earliest> earliest(hits.size(), Earliest{QUuid(), 0});
    bool reported = !firstResults;
    SqliteStatement messages(m_db, StoreSql::searchMessages);
    messages.bind(1, expression);
    while (messages.isValid() && !stop.stop_requested() && messages.step() == SQLITE_ROW) {
        const QUuid conversation = messages.uuid(0);
        const qint64 timestamp = messages.int64(2);
        auto at = byConversation.constFind(conversation);
        if (at == byConversation.constEnd()) {
            at = byConversation.insert(conversation, hits.size());
            hits.append({conversation, QUuid()});
            earliest.append({QUuid(), 0});
        }
        Earliest& first = earliest[at.value()];
        // Rows arrive newest stored first, so on equal timestamps the later row was stored earlier
        // and wins. With 50, 30 and 30, the third row is kept.
        if (first.message.isNull() || timestamp <= first.timestamp) {
            first = {messages.uuid(1), timestamp};
            hits[at.value()].firstMessage = first.message;
        }
        if (!reported && hits.size() >= firstCount) {
            reported = true;
            firstResults(hits);
        }
    }
    // Returns before the error check, so an interrupted search leaves no error behind.
    if (stop.stop_requested())
        return hits;
    if (!messages.isValid() || !titles.isValid())
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
    return hits;
}

// The message must itself match the text; one whose conversation was found by title alone gives an
// empty string.
QString StoreSearch::snippet(const QString& text, const QUuid& message)
{
    SqliteStatement statement(m_db, StoreSql::searchSnippet);
    statement.bind(1, matchExpression(text));
    statement.bind(2, message);
    return statement.isValid() && statement.step() == SQLITE_ROW ? statement.text(0) : QString();
}
