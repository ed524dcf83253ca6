/*
 * Checks full-text search on real store files: a StoreContext writes and saves conversations, then
 * a separate StoreSearch opens the same path and looks for words. The search reads the file and
 * not the context's objects, so each test saves before it searches. The fixture's add() records
 * the title of what it inserts, and found() uses that record to turn hits into a sorted list of
 * titles. Beyond plain matching, the tests cover the first message of a hit, stopping a search,
 * edits and deletes, and a file taken back to layout 1 and migrated.
 */
#include "StoreTestSupport.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/StoreContext.h"
#include "store/StoreSearch.h"
#include "store/StoreSql.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <map>
#include <stop_token>

namespace {

class StoreSearchTest : public StoreTest {
protected:
    // Titles of the conversations found, sorted, with "*" after those found by a message.
    QStringList found(const QString& text)
    {
        // Opened anew for each call, so no state of an earlier search can affect what is found.
        StoreSearch search(storePath());
        QStringList titles;
        // A hit with a null firstMessage was found by its title alone: "cafe" gives "Café notes"
        // from the title and "Trip to Lisbon*" from a message. at() throws for an id missing from
        // m_titles, so an unexpected conversation fails the test.
        for (const StoreSearch::Hit& hit : search.find(text))
            titles << m_titles.at(hit.conversation) + (hit.firstMessage.isNull() ? QString() : QStringLiteral("*"));
        EXPECT_TRUE(search.error().isEmpty()) << search.error().toStdString();
        // The order of the hits is not checked here; expected lists must be written in sorted
        // order.
        titles.sort();
        return titles;
    }

    // Only inserts into the context: the caller must save before found() can see the conversation.
    // The returned pointer lets a test edit or remove it later.
    Conversation* add(StoreContext& context, const QString& title, const QStringList& messages)
    {
        auto* conversation = new Conversation(title);
        context.insert(conversation);
        // Moved on by a second for each message, so three messages get times 1, 2 and 3 seconds
        // later and sortedMessages() keeps the order of the list. Equal times would leave the
        // earliest message undefined.
        QDateTime at = QDateTime::currentDateTimeUtc();
        for (const QString& text : messages)
            conversation->appendMessage(new ChatMessage(MessageRole::User, text, at = at.addSecs(1)));
        m_titles[conversation->id()] = title;
        return conversation;
    }

    // Titles as they were when added. A later setTitle() does not reach this map, so a test that
    // renames must update it too.
    std::map<QUuid, QString> m_titles;
};

TEST_F(StoreSearchTest, FindsEveryWordInOneTitleOrMessageWithoutCaseOrAccents)
{
    StoreContext context;
    ASSERT_TRUE(context.open(storePath()));
    add(context, QStringLiteral("Trip to Lisbon"),
        {QStringLiteral("Where is the best café?"), QStringLiteral("Try the pastéis de nata")});
    add(context, QStringLiteral("Quarterly numbers"),
        {QStringLiteral("Revenue grew in Q3"), QStringLiteral("<b>Bold</b> & \"quoted\" text")});
    add(context, QStringLiteral("Café notes"), {});
    ASSERT_TRUE(context.save());

    struct Case {
        const char* typed;
        QStringList titles;
    };
    // Typed words may be the beginnings of words: "past nat" finds "pastéis de nata". All of them
    // must match within one title or one message, so "revenue lisbon" finds nothing although each
    // word alone would.
    const Case cases[] = {
        {"cafe", {QStringLiteral("Café notes"), QStringLiteral("Trip to Lisbon*")}},
        {"CAFÉ best", {QStringLiteral("Trip to Lisbon*")}},
        {"lisbon", {QStringLiteral("Trip to Lisbon")}},
        {"past nat", {QStringLiteral("Trip to Lisbon*")}},
        {"revenue q3", {QStringLiteral("Quarterly numbers*")}},
        {"revenue lisbon", {}},  // the words are in two different conversations
        {"best pasteis", {}},  // and in two different messages
        {"  ", {}},
        {"\"quoted\" OR NOT (x*", {}},  // query syntax is only text
        {"bold quoted", {QStringLiteral("Quarterly numbers*")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(found(QString::fromUtf8(c.typed)), c.titles) << c.typed;
}

TEST_F(StoreSearchTest, TheFirstMatchingMessageIsTheEarliestAndHasASnippet)
{
    StoreContext context;
    ASSERT_TRUE(context.open(storePath()));
    Conversation* conversation =
        add(context, QStringLiteral("c"),
            {QStringLiteral("nothing here"), QStringLiteral("the harbour at dawn"), QStringLiteral("harbour again")});
    ASSERT_TRUE(context.save());
    StoreSearch search(storePath());
    // Two of the three messages match, but they belong to one conversation and so make a single
    // hit. Its firstMessage must be the second message, index 1, and not the later "harbour
    // again".
    const QList<StoreSearch::Hit> hits = search.find(QStringLiteral("harb"));
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0].firstMessage, conversation->sortedMessages()[1]->id());
    EXPECT_EQ(search.snippet(QStringLiteral("harb"), hits[0].firstMessage), QStringLiteral("the harbour at dawn"));
}

// A newer search stops the one running: it ends early with the hits so far and no error, and the
// connection serves the next search in full.
TEST_F(StoreSearchTest, AStoppedSearchEndsEarlyWithoutAnError)
{
    StoreContext context;
    ASSERT_TRUE(context.open(storePath()));
    for (int i = 0; i < 30; ++i)
        add(context, QStringLiteral("c%1").arg(i), {QStringLiteral("harbour %1").arg(i)});
    ASSERT_TRUE(context.save());
    StoreSearch search(storePath());

    // The stop is requested before the search begins, so nothing is returned although all 30
    // conversations match.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(search.find(QStringLiteral("harb"), {}, 5, stopped.get_token()).isEmpty());
    EXPECT_EQ(search.error(), QString());

    // Here the stop comes from inside the callback, on the first report. With 5 as the third
    // argument that report holds 5 hits, and exactly those 5 of the 30 must come back; more would
    // mean the search went on after the stop.
    std::stop_source stopWhenFirst;
    qsizetype reported = 0;
    const QList<StoreSearch::Hit> early = search.find(
        QStringLiteral("harb"),
        [&](const QList<StoreSearch::Hit>& hits) {
            reported = hits.size();
            stopWhenFirst.request_stop();
        },
        5, stopWhenFirst.get_token());
    EXPECT_EQ(reported, 5);
    EXPECT_EQ(early.size(), 5);
    EXPECT_EQ(search.error(), QString());

    // A token whose source is never stopped, on the same StoreSearch: all 30 hits show that the
    // two earlier stops did not stick to the connection.
    std::stop_source unused;
    EXPECT_EQ(search.find(QStringLiteral("harb"), {}, 5, unused.get_token()).size(), 30);
    EXPECT_EQ(search.error(), QString());
}

TEST_F(StoreSearchTest, TheIndexFollowsChangesAndDeletes)
{
    StoreContext context;
    ASSERT_TRUE(context.open(storePath()));
    Conversation* kept = add(context, QStringLiteral("kept"), {QStringLiteral("first words")});
    Conversation* removed = add(context, QStringLiteral("removed"), {QStringLiteral("doomed words")});
    ASSERT_TRUE(context.save());
    EXPECT_EQ(found(QStringLiteral("words")), (QStringList{QStringLiteral("kept*"), QStringLiteral("removed*")}));

    // An edited message, a new title and a delete go into one save, so the index has to follow all
    // three kinds of change together.
    kept->sortedMessages()[0]->setText(QStringLiteral("second thoughts"));
    kept->setTitle(QStringLiteral("renamed"));
    context.remove(removed);
    ASSERT_TRUE(context.save());
    m_titles[kept->id()] = QStringLiteral("renamed");
    // Both messages held "words" before; one was rewritten and the other deleted with its
    // conversation. A hit now would come from a stale index entry.
    EXPECT_EQ(found(QStringLiteral("words")), QStringList());
    EXPECT_EQ(found(QStringLiteral("doomed")), QStringList());
    EXPECT_EQ(found(QStringLiteral("thoughts")), QStringList{QStringLiteral("renamed*")});
    EXPECT_EQ(found(QStringLiteral("kept")), QStringList());
    EXPECT_EQ(found(QStringLiteral("renamed")), QStringList{QStringLiteral("renamed")});
}

TEST_F(StoreSearchTest, AStoreOfTheFirstLayoutIsMigratedWithEveryRecordAndSearchable)
{
    {
        // The scope closes this context before the layout is changed beneath it by SQL.
        StoreContext context;
        ASSERT_TRUE(context.open(storePath()));
        auto* conversation = new Conversation(QStringLiteral("Old times"));
        context.insert(conversation);
        conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("a message from before"),
                                                    QDateTime::currentDateTimeUtc()));
        ASSERT_TRUE(context.save());
        m_titles[conversation->id()] = QStringLiteral("Old times");
    }
    // Written as the first version leaves files: its own layout, no search index and no sources.
    {
        // Closed at the end of its scope too, so the migration below does not meet a second open
        // connection.
        RawStore raw(storePath());
        // Run in this order, with the version number set last, once the tables and columns newer
        // than layout 1 are gone. That number is what marks the file as one to be updated when it
        // is next opened.
        for (const char* sql :
             {"DROP TABLE message_source", "DROP TRIGGER message_search_insert", "DROP TRIGGER message_search_delete",
              "DROP TRIGGER message_search_update", "DROP TABLE message_search", "DROP TRIGGER title_search_insert",
              "DROP TRIGGER title_search_delete", "DROP TRIGGER title_search_update", "DROP TABLE title_search",
              "DROP TRIGGER chunk_search_insert", "DROP TRIGGER chunk_search_delete",
              "DROP TRIGGER chunk_search_update", "DROP TABLE chunk_search",
              "ALTER TABLE marlix_document DROP COLUMN embedding_model", "ALTER TABLE document_chunk DROP COLUMN page",
              "PRAGMA user_version = 1"})
            raw.exec(sql);
        // The pattern also matches the tables a full-text index keeps for itself, such as
        // message_search_data, so 0 means that nothing of the indexes is left.
        EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%search%'"), 0);
    }

    StoreContext context;
    ASSERT_TRUE(context.open(storePath()));
    ASSERT_EQ(context.conversations()->count(), 1);
    EXPECT_EQ(context.conversations()->conversationAt(0)->sortedMessages()[0]->text(),
              QStringLiteral("a message from before"));
    RawStore raw(storePath());
    EXPECT_EQ(raw.integer("PRAGMA user_version"), StoreSql::schemaVersion);
    // This message was stored before the index was made again, so it is found only if the
    // migration fills the index from existing rows.
    EXPECT_EQ(found(QStringLiteral("before")), QStringList{QStringLiteral("Old times*")});
    EXPECT_EQ(found(QStringLiteral("old")), QStringList{QStringLiteral("Old times")});
    // The copy of the file kept while it was updated is gone once the update is read back.
    EXPECT_FALSE(QFile::exists(storePath() + QStringLiteral(".before-update")));
}

}  // namespace
