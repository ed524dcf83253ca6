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

QString StoreSearch::matchExpression(const QString& text)
{
    // The index splits text into runs of letters and digits; so do we, and each word is quoted,
    // so nothing typed is read as the query language.
    QStringList words;
    QString word;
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

QList<StoreSearch::Hit> StoreSearch::find(const QString& text)
{
    const QString expression = matchExpression(text);
    if (expression.isEmpty() || !m_error.isEmpty())
        return {};
    QList<Hit> hits;
    QHash<QUuid, qsizetype> byConversation;
    SqliteStatement messages(m_db, StoreSql::searchMessages);
    messages.bind(1, expression);
    while (messages.isValid() && messages.step() == SQLITE_ROW) {
        byConversation.insert(messages.uuid(0), hits.size());
        hits.append({messages.uuid(0), messages.uuid(1)});
    }
    SqliteStatement titles(m_db, StoreSql::searchTitles);
    titles.bind(1, expression);
    while (titles.isValid() && titles.step() == SQLITE_ROW)
        if (!byConversation.contains(titles.uuid(0)))
            hits.append({titles.uuid(0), QUuid()});
    if (!messages.isValid() || !titles.isValid())
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
    return hits;
}

QString StoreSearch::snippet(const QString& text, const QUuid& message)
{
    SqliteStatement statement(m_db, StoreSql::searchSnippet);
    statement.bind(1, matchExpression(text));
    statement.bind(2, message);
    return statement.isValid() && statement.step() == SQLITE_ROW ? statement.text(0) : QString();
}
