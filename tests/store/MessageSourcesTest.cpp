/*
 * Gives replies lists of document chunks as their sources, and compares what ChatMessage::sources
 * reports before and after saving, reopening and removing documents. Each source is reduced to a
 * Seen value, so that a whole list can be checked in one expression and expectations outlive the
 * context they were taken from. RawStore counts rows in the message_source table to confirm what
 * reached the file. Later fixtures write files of versions 2 and 4 by SQL and run the same
 * comparisons once StoreContext has opened them.
 */
#include "StoreTestSupport.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"
#include "store/StoreSql.h"

#include <QFile>
#include <QTimeZone>

#include <iterator>
#include <vector>

// The passages a reply was given (its sources) on real store files: kept in prompt order across
// a reopen, replaced whole, shown as removed when their document goes while the others stay, and
// the step that brings a file of the previous layout to the current one.

namespace {

// What a source looks like from outside, for comparing lists in one expression.
struct Seen {
    // Filled in for a removed passage as well, unless the file never recorded the name.
    QString fileName;
    // The chunk's own index and not its place in the source list; 0 for a removed passage.
    qint64 index;
    QString text;
    bool removed;
    // Compares the four fields together, so a removed passage equals the expected one only if its
    // index is 0 and its text is empty too.
    friend bool operator==(const Seen&, const Seen&) = default;
    // GoogleTest prints values through this operator when a comparison fails; without it a
    // mismatch would show as raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const Seen& seen)
    {
        return out << (seen.removed
                           ? "(removed from " + seen.fileName.toStdString() + ")"
                           : (seen.fileName + "#" + QString::number(seen.index) + " " + seen.text).toStdString());
    }
};

// Keeps the order of sources(), which is what the tests on prompt order rely on. The page is left
// out, so tests that care about it read it from the source directly.
std::vector<Seen> seen(const ChatMessage& message)
{
    std::vector<Seen> list;
    for (const MessageSource& source : message.sources())
        list.push_back({source.fileName, source.index, source.text, source.isRemoved()});
    return list;
}

// Must be called while the chunk and its document are alive. The result holds copies and can be
// compared after the context has been closed or the document removed.
Seen present(const DocumentChunk* chunk)
{
    return {chunk->document()->fileName(), chunk->index(), chunk->text(), false};
}
// A passage whose document was removed: the reply keeps the document's name.
Seen removedFrom(const QString& fileName)
{
    // The index and the text belong to the chunk and go with it, so a removed passage reports 0
    // and an empty text.
    return {fileName, 0, {}, true};
}

// Supplies a conversation whose reply draws on two documents. The fixtures for older files derive
// from it to share openStore and the comparisons.
class MessageSourcesTest : public StoreTest {
protected:
    std::unique_ptr<StoreContext> openStore()
    {
        auto context = std::make_unique<StoreContext>();
        // Keeps an autosave from writing between two steps, which matters most where a test reads
        // the file while a change is still unsaved.
        context->setAutosaveDelay(60'000);
        QString error;
        EXPECT_TRUE(context->open(storePath(), &error)) << error.toStdString();
        return context;
    }

    // Leaves saving to the caller, so a test can hold the document back before anything of it is
    // written.
    MarlixDocument* addDocument(StoreContext& context, Conversation* conversation, const QString& name, int chunks)
    {
        auto* document = new MarlixDocument(name, 2);
        document->setConversation(conversation);
        context.insert(document);
        for (int i = 0; i < chunks; ++i) {
            const std::vector<double> vector{double(i), 1.0};
            // The index is twice the position, so the two cannot be mistaken for each other: the
            // chunk at position 2 of big.pdf has index 4 and the text "big.pdf passage 2".
            document->appendChunk(new DocumentChunk(name + QStringLiteral(" passage %1").arg(i), i * 2, vector));
        }
        return document;
    }

    // One conversation: a question, and a reply whose sources are chunks of two documents in the
    // given order. Saved.
    struct Reply {
        // The pointers refer to objects living in the context that was passed in, so a Reply must
        // not be used after that context is gone.
        Conversation* conversation;
        MarlixDocument* first;
        MarlixDocument* second;
        ChatMessage* reply;
    };
    Reply makeReply(StoreContext& context)
    {
        auto* conversation = new Conversation(QStringLiteral("With sources"));
        context.insert(conversation);
        MarlixDocument* first = addDocument(context, conversation, QStringLiteral("first.pdf"), 4);
        MarlixDocument* second = addDocument(context, conversation, QStringLiteral("second.pdf"), 2);
        conversation->appendMessage(
            new ChatMessage(MessageRole::User, QStringLiteral("q"), QDateTime::currentDateTimeUtc()));
        auto* reply = new ChatMessage(MessageRole::Assistant, QStringLiteral("a"), QDateTime::currentDateTimeUtc());
        conversation->appendMessage(reply);
        // The order is neither by document nor by index: first.pdf at positions 0, 3 and 1, with
        // second.pdf in between. A store that sorted or grouped the sources would fail the
        // comparison.
        reply->setSources({first->chunks()[0], first->chunks()[3], second->chunks()[1], first->chunks()[1]});
        EXPECT_TRUE(context.save());
        return {conversation, first, second, reply};
    }

    // Position 1 is the reply because makeReply puts the question before it. With fewer than two
    // messages value(1) gives null, so callers can check the result rather than index out of
    // range.
    ChatMessage* storedReply(StoreContext& context, const QUuid& conversation)
    {
        Conversation* stored = context.conversation(conversation);
        EXPECT_NE(stored, nullptr);
        return stored ? stored->sortedMessages().value(1) : nullptr;
    }
};

TEST_F(MessageSourcesTest, AReplyKeepsItsSourcesInPromptOrderAcrossAReopen)
{
    // Declared outside the scope so that it survives the first context and can be compared with
    // what the second one reads.
    std::vector<Seen> expected;
    QUuid id;
    {
        auto context = openStore();
        const Reply made = makeReply(*context);
        id = made.conversation->id();
        const QList<DocumentChunk*> first = made.first->chunks();
        expected = {present(first[0]), present(first[3]), present(made.second->chunks()[1]), present(first[1])};
        EXPECT_EQ(seen(*made.reply), expected);
    }
    auto context = openStore();
    ChatMessage* reply = storedReply(*context, id);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(seen(*reply), expected);
    // The question was given no sources, so none of the reply's may turn up on it.
    EXPECT_TRUE(context->conversation(id)->sortedMessages()[0]->sources().isEmpty());
    // Reading sources does not read the documents' chunks and their vectors.
    EXPECT_EQ(RawStore(storePath()).integer("SELECT count(*) FROM message_source"), 4);
}

TEST_F(MessageSourcesTest, SettingSourcesReplacesTheWholeList)
{
    QUuid id;
    std::vector<Seen> expected;
    {
        auto context = openStore();
        const Reply made = makeReply(*context);
        id = made.conversation->id();
        // Four sources become one. The row count at the end shows that the old rows were deleted
        // and not just hidden behind the new list.
        made.reply->setSources({made.second->chunks()[0]});
        expected = {present(made.second->chunks()[0])};
        ASSERT_TRUE(context->save());
    }
    auto context = openStore();
    EXPECT_EQ(seen(*storedReply(*context, id)), expected);
    EXPECT_EQ(RawStore(storePath()).integer("SELECT count(*) FROM message_source"), 1);
}

TEST_F(MessageSourcesTest, RemovingADocumentShowsItsPassagesRemovedAndKeepsTheOthers)
{
    // Table of when the removal happens relative to reading the reply: with the reply in memory,
    // and with the reply read only after the removal (saved, and not yet saved).
    enum class When { ReplyInMemory, ReadAfterSavedRemoval, ReadBeforeTheRemovalIsSaved };
    for (const When when : {When::ReplyInMemory, When::ReadAfterSavedRemoval, When::ReadBeforeTheRemovalIsSaved}) {
        SCOPED_TRACE(int(when));
        // The three cases use the same path, so each starts by deleting the database. Its -wal and
        // -shm files go too, since SQLite could otherwise apply a leftover log to the new file.
        QFile::remove(storePath());
        QFile::remove(storePath() + QStringLiteral("-wal"));
        QFile::remove(storePath() + QStringLiteral("-shm"));
        QUuid id, firstID;
        Seen kept;
        const Seen removed = removedFrom(QStringLiteral("first.pdf"));
        {
            auto context = openStore();
            const Reply made = makeReply(*context);
            id = made.conversation->id();
            firstID = made.first->id();
            // Copied now, because the context it comes from is closed before the last comparison.
            kept = present(made.second->chunks()[1]);
            if (when == When::ReplyInMemory) {
                context->remove(made.first);
                // The change shows at once, before any save. Three of the four sources came from
                // first.pdf, and the one from second.pdf keeps its third place.
                EXPECT_EQ(seen(*made.reply), (std::vector<Seen>{removed, removed, kept, removed}));
                ASSERT_TRUE(context->save());
            }
        }
        auto context = openStore();
        if (when != When::ReplyInMemory) {
            Conversation* conversation = context->conversation(id);
            MarlixDocument* first = conversation->documents().value(0);
            // The documents are read from the file here, so this makes sure that the first one
            // listed is the one meant to be removed.
            ASSERT_EQ(first->id(), firstID);
            context->remove(first);
            // In the remaining case the removal stays pending in memory while the reply is read
            // from a file that still has the chunks. The passages must show as removed all the
            // same.
            if (when == When::ReadAfterSavedRemoval) {
                ASSERT_TRUE(context->save());
            }
        }
        EXPECT_EQ(seen(*storedReply(*context, id)), (std::vector<Seen>{removed, removed, kept, removed}));
        // After this save the removal is on disk in each of the three cases, so the same counts
        // hold for all of them.
        ASSERT_TRUE(context->save());
        RawStore raw(storePath());
        EXPECT_EQ(raw.integer("SELECT count(*) FROM message_source"), 4);
        // The rows of removed passages stay, with no chunk, and so the list keeps its length and
        // order. The three are positions 0, 3 and 1 of first.pdf.
        EXPECT_EQ(raw.integer("SELECT count(*) FROM message_source WHERE chunk_id IS NULL"), 3);
    }
}

// A source keeps the page its passage starts on, and the name of its document once the document
// is removed, across a reopen.
TEST_F(MessageSourcesTest, ASourceKeepsItsPageAndARemovedOneItsDocumentName)
{
    QUuid id;
    {
        auto context = openStore();
        auto* conversation = new Conversation(QStringLiteral("Pages"));
        context->insert(conversation);
        auto* document = new MarlixDocument(QStringLiteral("paged.pdf"), 9);
        document->setConversation(conversation);
        context->insert(document);
        // The last argument is the page. The chunks made by addDocument leave it out.
        document->appendChunk(new DocumentChunk(QStringLiteral("on page seven"), 0, std::vector<double>{1.0}, 7));
        auto* reply = new ChatMessage(MessageRole::Assistant, QStringLiteral("a"), QDateTime::currentDateTimeUtc());
        conversation->appendMessage(reply);
        reply->setSources({document->chunks()[0]});
        ASSERT_TRUE(context->save());
        id = conversation->id();
        EXPECT_EQ(reply->sources().value(0).page, 7);
    }
    {
        auto context = openStore();
        Conversation* conversation = context->conversation(id);
        EXPECT_EQ(conversation->documents().value(0)->chunks().value(0)->page(), 7);
        // This conversation has no question, so the reply is at position 0 and storedReply, which
        // takes position 1, does not fit here.
        const ChatMessage* reply = conversation->sortedMessages().value(0);
        EXPECT_EQ(reply->sources().value(0).page, 7);
        // The same page must also appear in the map form of the sources, under the key "page".
        EXPECT_EQ(reply->sourceList().value(0).toMap().value(QStringLiteral("page")), QVariant(qint64(7)));
        context->remove(conversation->documents().value(0));
        // The name comes from the source itself here, as the document has just been removed and
        // the removal is not yet saved.
        EXPECT_EQ(seen(*reply), std::vector<Seen>{removedFrom(QStringLiteral("paged.pdf"))});
        ASSERT_TRUE(context->save());
    }
    // A third open, to show that the name was written with the removal and did not live only in
    // the earlier context's memory.
    auto context = openStore();
    EXPECT_EQ(seen(*context->conversation(id)->sortedMessages().value(0)),
              std::vector<Seen>{removedFrom(QStringLiteral("paged.pdf"))});
}

TEST_F(MessageSourcesTest, DeletingTheConversationDeletesItsSources)
{
    auto context = openStore();
    const Reply made = makeReply(*context);
    // Only the conversation is removed by hand; its messages, documents and their source rows have
    // to go with it.
    context->remove(made.conversation);
    ASSERT_TRUE(context->save());
    EXPECT_EQ(RawStore(storePath()).integer("SELECT count(*) FROM message_source"), 0);
}

TEST_F(MessageSourcesTest, AReplyWithSourcesInADocumentBeingImportedWaitsForIt)
{
    // A reply given passages of a document still being imported is saved with that document,
    // never before it (its sources name the document's chunks) and without failing other saves.
    auto context = openStore();
    auto* conversation = new Conversation(QStringLiteral("Importing"));
    context->insert(conversation);
    MarlixDocument* importing = addDocument(*context, conversation, QStringLiteral("big.pdf"), 3);
    // From here until release, saves leave this document out.
    context->holdBack(importing);
    auto* reply = new ChatMessage(MessageRole::Assistant, QStringLiteral("a"), QDateTime::currentDateTimeUtc());
    conversation->appendMessage(reply);
    reply->setSources({importing->chunks()[2]});
    QString error;
    // The save succeeds although part of the data has to wait. The conversation is written, and
    // the reply is not, because its source would name a chunk that is not in the file.
    ASSERT_TRUE(context->save(&error)) << error.toStdString();
    {
        RawStore raw(storePath());
        EXPECT_EQ(raw.integer("SELECT count(*) FROM conversation"), 1);
        EXPECT_EQ(raw.integer("SELECT count(*) FROM chat_message"), 0);
    }
    // Once released, the document and the waiting reply go out together in the next save.
    context->release(importing);
    ASSERT_TRUE(context->save(&error)) << error.toStdString();
    // The first context is still open and holds these objects in memory, so a second one is needed
    // to see what the file contains.
    auto other = std::make_unique<StoreContext>();
    ASSERT_TRUE(other->open(storePath()));
    const QList<ChatMessage*> messages = other->conversation(conversation->id())->messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(seen(*messages[0]),
              (std::vector<Seen>{{QStringLiteral("big.pdf"), 4, QStringLiteral("big.pdf passage 2"), false}}));
}

// Files of the previous layout (version 2) are brought to the current one on open, in one
// transaction, with every record kept.
class PreviousLayoutTest : public MessageSourcesTest {
protected:
    static constexpr int previousVersion = 2;

    // A file exactly as version 2 left it: its layout, then rows written by SQL.
    void writePreviousLayout(const char* extraStatement = nullptr)
    {
        OlderStore store(storePath(), previousVersion, extraStatement);
        store.conversation(m_conversation, "Café notes");
        store.message(m_question, m_conversation, "user", "What does it say?", 1700000050000);
        store.message(m_answer, m_conversation, "assistant", "It says **this**.", 1700000060000);
        store.document(m_document, m_conversation, "notes.pdf", 1700000040000, 7);
        // The indexes 0 and 2 leave a gap, so the migration must carry over the stored index and
        // cannot renumber the chunks unnoticed.
        store.chunk(m_document, "first passage", 0, {0.25, -1.5});
        store.chunk(m_document, "third passage", 2, {0.25, -1.5});
    }

    // New ids for each test, known before the file is written, so the tests can match migrated
    // records with the rows they came from.
    QUuid m_conversation = QUuid::createUuid();
    QUuid m_document = QUuid::createUuid();
    QUuid m_question = QUuid::createUuid();
    QUuid m_answer = QUuid::createUuid();
};

TEST_F(PreviousLayoutTest, IsMigratedWithEveryRecordKept)
{
    writePreviousLayout();
    auto context = openStore();
    ASSERT_TRUE(context->isOpen());
    {
        RawStore raw(storePath());
        EXPECT_EQ(raw.integer("PRAGMA user_version"), StoreSql::schemaVersion);
        // The query itself would fail without the table, so a count of 0 also shows that the
        // migration created it.
        EXPECT_EQ(raw.integer("SELECT count(*) FROM message_source"), 0);
    }
    Conversation* conversation = context->conversation(m_conversation);
    ASSERT_NE(conversation, nullptr);
    EXPECT_EQ(conversation->title(), QStringLiteral("Café notes"));
    // The two times are not passed in by writePreviousLayout but come from
    // OlderStore::conversation, so they must be changed together. Their odd milliseconds show that
    // nothing is rounded to seconds.
    EXPECT_EQ(conversation->createdAt(), QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC));
    EXPECT_EQ(conversation->updatedAt(), QDateTime::fromMSecsSinceEpoch(1700000100456, Qt::UTC));
    const QList<ChatMessage*> messages = conversation->sortedMessages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0]->id(), m_question);
    // Version 2 stored the role as the text "user", which must still be read as the same role.
    EXPECT_EQ(messages[0]->role(), MessageRole::User);
    EXPECT_EQ(messages[0]->text(), QStringLiteral("What does it say?"));
    EXPECT_EQ(messages[1]->id(), m_answer);
    EXPECT_EQ(messages[1]->text(), QStringLiteral("It says **this**."));
    EXPECT_EQ(messages[1]->timestamp(), QDateTime::fromMSecsSinceEpoch(1700000060000, Qt::UTC));
    EXPECT_TRUE(messages[1]->sources().isEmpty());
    const QList<MarlixDocument*> documents = conversation->documents();
    ASSERT_EQ(documents.size(), 1);
    EXPECT_EQ(documents[0]->fileName(), QStringLiteral("notes.pdf"));
    EXPECT_EQ(documents[0]->pageCount(), 7);
    const QList<DocumentChunk*> chunks = documents[0]->chunks();
    ASSERT_EQ(chunks.size(), 2);
    EXPECT_EQ(chunks[1]->text(), QStringLiteral("third passage"));
    EXPECT_EQ(chunks[1]->index(), 2);
    EXPECT_EQ(decodeEmbedding(chunks[1]->embeddingData()), (std::vector<double>{0.25, -1.5}));

    // The migrated file takes sources like a new one.
    messages[1]->setSources({chunks[1]});
    ASSERT_TRUE(context->save());
    // Closes the file first. Assigning straight from openStore would open the second context while
    // the first was still there.
    context.reset();
    context = openStore();
    // The expected index is 2, the stored one, although the chunk is at position 1 of the list.
    const std::vector<Seen> expected{{QStringLiteral("notes.pdf"), 2, QStringLiteral("third passage"), false}};
    EXPECT_EQ(seen(*context->conversation(m_conversation)->sortedMessages()[1]), expected);
}

TEST_F(PreviousLayoutTest, AFailedMigrationLeavesTheFileAsItWas)
{
    // An object in the way of the migration's last statement: the whole step is undone.
    writePreviousLayout("CREATE INDEX message_source_by_chunk ON chat_message(role)");
    StoreContext context;
    QString error;
    EXPECT_FALSE(context.open(storePath(), &error));
    EXPECT_TRUE(error.contains(storePath())) << error.toStdString();
    RawStore raw(storePath());
    EXPECT_EQ(raw.integer("PRAGMA user_version"), previousVersion);
    // The table is made before the statement that fails, so finding it would mean that the step
    // was not undone. The index in the way has a longer name and is not counted.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE name = 'message_source'"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chat_message"), 2);
}

TEST_F(PreviousLayoutTest, AFileOfTheNextVersionIsRefused)
{
    writePreviousLayout();
    {
        RawStore raw(storePath());
        // Taken from schemaVersion, so the test keeps its meaning when the version goes up. The
        // tables are still those of version 2, which leaves the number as the sole ground for
        // refusal.
        raw.exec(
            QByteArray("PRAGMA user_version = ").append(QByteArray::number(StoreSql::schemaVersion + 1)).constData());
    }
    const QByteArray before = readFile(storePath());
    StoreContext context;
    QString error;
    EXPECT_FALSE(context.open(storePath(), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("newer version"))) << error.toStdString();
    // Refusing must not touch the file, since a newer program still has to be able to read it.
    EXPECT_EQ(readFile(storePath()), before);
}

// Files of version 4 are brought to version 5 on open: each source of a reply keeps the name of
// its document (one removed before has none), and the passages stored before have no page. Read
// as they are (read-only), they show the same.
class VersionFourTest : public MessageSourcesTest {
protected:
    static constexpr int versionFour = 4;

    void writeVersionFour()
    {
        // SQLite takes an empty file for an empty database, so the layout can be created in it.
        writeFile(storePath(), {});
        RawStore raw(storePath());
        raw.createLayout(versionFour);
        // Ids and vectors are stored as blobs, so they are turned to hex here to fit into the
        // x'...' literals of the statements.
        const QByteArray conversation = idBytes(m_conversation).toHex(), document = idBytes(m_document).toHex();
        const QByteArray answer = idBytes(m_answer).toHex(), chunk = idBytes(QUuid::createUuid()).toHex();
        const QByteArray embedding = encodeEmbedding(std::vector<double>{0.5}).toHex();
        // Parents come before the rows that refer to them: conversation, messages, document,
        // chunk, sources. The inserts name no columns, so they fit the version 4 tables alone. The
        // two sources are a removed passage, with a NULL chunk, and one that still has its chunk.
        const QByteArray rows[] = {
            "INSERT INTO conversation VALUES (x'" + conversation + "', 'Old', 1700000000000, 1700000100000)",
            "INSERT INTO chat_message VALUES (x'" + idBytes(QUuid::createUuid()).toHex() + "', x'" + conversation +
                "', 'user', 'q', 1700000050000)",
            "INSERT INTO chat_message VALUES (x'" + answer + "', x'" + conversation +
                "', 'assistant', 'a', 1700000060000)",
            "INSERT INTO marlix_document VALUES (x'" + document + "', x'" + conversation +
                "', 'kept.pdf', 1700000040000, 3, '')",
            "INSERT INTO document_chunk VALUES (x'" + chunk + "', x'" + document + "', 'a passage', 4, x'" +
                embedding + "')",
            "INSERT INTO message_source VALUES (x'" + answer + "', 0, NULL)",
            "INSERT INTO message_source VALUES (x'" + answer + "', 1, x'" + chunk + "')",
        };
        for (const QByteArray& sql : rows)
            raw.exec(sql.constData());
    }
    // Shared by the migrated and the read-only case, which must look the same from outside. A
    // failed ASSERT leaves this helper but not the test that called it.
    void expectSources(const StoreContext& context)
    {
        // The question is dated ten seconds before the reply, so the reply is at position 1.
        const ChatMessage* reply = context.conversation(m_conversation)->sortedMessages().value(1);
        ASSERT_NE(reply, nullptr);
        // The first passage had lost its chunk before names were recorded, so there is no name to
        // restore and it stays empty.
        EXPECT_EQ(seen(*reply), (std::vector<Seen>{removedFrom({}), {QStringLiteral("kept.pdf"), 4,
                                                                     QStringLiteral("a passage"), false}}));
        // A page of 0 stands for a passage stored without one.
        EXPECT_EQ(reply->sources().value(1).page, 0);
    }

    QUuid m_conversation = QUuid::createUuid();
    QUuid m_document = QUuid::createUuid();
    QUuid m_answer = QUuid::createUuid();
};

TEST_F(VersionFourTest, IsUpdatedWithItsSourcesNamingTheirDocuments)
{
    writeVersionFour();
    {
        auto context = openStore();
        ASSERT_TRUE(context->isOpen());
        expectSources(*context);
        RawStore raw(storePath());
        EXPECT_EQ(raw.integer("PRAGMA user_version"), StoreSql::schemaVersion);
        // One of the two rows gets a name, the one whose chunk still leads to its document.
        EXPECT_EQ(raw.integer("SELECT count(*) FROM message_source WHERE file_name = 'kept.pdf'"), 1);
        // The document removed now: its passage still names it, after a reopen too.
        context->remove(context->conversation(m_conversation)->documents().value(0));
        ASSERT_TRUE(context->save());
    }
    auto context = openStore();
    // The passage removed just now has its name, taken over during the migration, while the older
    // one remains without.
    EXPECT_EQ(seen(*context->conversation(m_conversation)->sortedMessages().value(1)),
              (std::vector<Seen>{removedFrom({}), removedFrom(QStringLiteral("kept.pdf"))}));
}

TEST_F(VersionFourTest, IsReadAsItIsWhenOpenedReadOnly)
{
    writeVersionFour();
    const QByteArray before = readFile(storePath());
    StoreContext context;
    QString error;
    ASSERT_TRUE(context.openReadOnly(storePath(), &error)) << error.toStdString();
    // The version 4 tables hold no names in their source rows, yet the reply has to show the same
    // document name as after a migration.
    expectSources(context);
    EXPECT_EQ(context.conversation(m_conversation)->documents().value(0)->chunks().value(0)->page(), 0);
    EXPECT_EQ(readFile(storePath()), before);
    // The version number is checked on its own connection and is still the old one, so opening
    // read-only started no migration.
    EXPECT_EQ(RawStore(storePath()).integer("PRAGMA user_version"), versionFour);
}

}  // namespace
