/*
 * Exercises StoreContext through real database files, checking that what is built in memory
 * matches what ends up on disk. Most cases build a graph of conversations, messages, documents and
 * chunks in one context, save it, then either reopen the same path in a new context or query the
 * file over a separate raw connection. That second view shows committed rows, so it catches a save
 * that merely looks right in memory. Later cases cover documents held back from saving, writes on
 * a background thread, autosave, lock conflicts and write errors. Background work and timers need
 * the event loop to turn, which the tests do through processEventsUntil().
 */
#include "StoreTestSupport.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"
#include "store/StoreSql.h"

#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTimeZone>

#include <csignal>
#include <memory>

#include <sys/resource.h>

namespace {

// Fixture whose helpers work on storePath(). Calling openStore() again after the previous context
// is destroyed acts as an application restart: objects are gone and must be rebuilt from the file.
class StoreContextTest : public StoreTest {
protected:
    std::unique_ptr<StoreContext> openStore()
    {
        auto context = std::make_unique<StoreContext>();
        context->setAutosaveDelay(60'000);  // tests save explicitly unless they test autosave
        QString error;
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value
        // and so cannot be used in a function that returns a pointer. After a failed open the test
        // therefore carries on with an unopened context.
        EXPECT_TRUE(context->open(storePath(), &error)) << error.toStdString();
        return context;
    }

    // Counts committed rows through a fresh connection on each call, so unsaved changes in an open
    // context do not show up. The table name is pasted into the SQL because SQLite cannot bind
    // identifiers; callers pass literals.
    qint64 count(const char* table)
    {
        RawStore raw(storePath());
        return raw.integer(QByteArray("SELECT count(*) FROM ").append(table).constData());
    }
};

TEST_F(StoreContextTest, ANewStoreHasTheSchemaVersionAndUsesWal)
{
    // The returned pointer is a temporary, so the context is destroyed at the end of this
    // statement and the store is closed before the raw connection looks at it. WAL mode is
    // recorded in the file, so it is still visible afterwards.
    openStore();
    RawStore raw(storePath());
    EXPECT_EQ(raw.integer("PRAGMA user_version"), StoreSql::schemaVersion);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), QStringLiteral("wal"));
}

TEST_F(StoreContextTest, SavesReachTheDatabaseFileWhileTheStoreStaysOpen)
{
    // The write-ahead log is folded back into the file off the saving thread; without that the
    // log would only grow until the store closes.
    auto context = openStore();
    const QString walPath = storePath() + QStringLiteral("-wal");
    // Size of the main file before any record is added. In WAL mode a commit goes to the log
    // first, so growth beyond this value proves that pages were copied back.
    const qint64 emptySize = QFileInfo(storePath()).size();
    auto* conversation = new Conversation(QStringLiteral("Long"));
    context->insert(conversation);
    for (int i = 0; i < 200; ++i)
        conversation->appendMessage(new ChatMessage(MessageRole::User, QString(4000, QChar(u'a' + i % 26)),
                                                    QDateTime::currentDateTimeUtc(), conversation));
    QString error;
    ASSERT_TRUE(context->save(&error)) << error.toStdString();
    // 200 messages of 4000 ASCII letters make 800,000 characters, so the main file can grow past
    // this threshold only once the message texts are in it. The copying happens apart from save(),
    // hence the wait instead of a direct check.
    EXPECT_TRUE(processEventsUntil([&] { return QFileInfo(storePath()).size() > emptySize + 800'000; }))
        << "database file still " << QFileInfo(storePath()).size() << " bytes, log " << QFileInfo(walPath).size()
        << " bytes";
    RawStore raw(storePath());
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chat_message"), 200);
}

TEST_F(StoreContextTest, RecordsRoundTripWithIdsDatesTextsAndVectorsIntact)
{
    // Offset of 5 h 30 min, so this leap-day instant is 18:29:58.123 UTC. It checks that the
    // offset is converted and the milliseconds survive.
    const QDateTime updated(QDate(2024, 2, 29), QTime(23, 59, 58, 123), QTimeZone(5 * 3600 + 1800));
    // One day and one millisecond before the epoch, 1969-12-30 23:59:59.999 UTC. Rounding to
    // seconds or treating the value as unsigned would change it.
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(-86'400'001, Qt::UTC);  // before 1970, odd ms
    // Mixes two-byte, three-byte and four-byte UTF-8 characters, a newline and an embedded NUL.
    // Code that treated the text as a NUL-terminated string would lose everything after "line
    // two".
    const QString text = QStringLiteral("Grüße, 世界 🌍\nline two\u0000after nul");
    // Values that lose something under careless conversion: negative zero, the smallest subnormal
    // double, a fraction with no exact decimal form, and a number near the top of the range.
    const std::vector<double> vector{-0.0, 5e-324, 1.0 / 3.0, -1e308};
    QUuid conversationID, messageID, documentID, chunkID;
    QDateTime createdAt, addedAt;
    {
        auto context = openStore();
        auto* conversation = new Conversation(QStringLiteral("New Chat"));
        context->insert(conversation);
        conversation->setUpdatedAt(updated);
        auto* message = new ChatMessage(MessageRole::Assistant, text, stamp);
        conversation->appendMessage(message);  // never inserted explicitly
        auto* document = new MarlixDocument(QStringLiteral("paper.pdf"), 1234567890123LL);
        document->setConversation(conversation);
        context->insert(document);
        auto* chunk = new DocumentChunk(QStringLiteral("passage"), 42, vector);
        chunk->setDocument(document);
        // The chunk is now linked from both sides, by setDocument() and by appendChunk(). That
        // must still give one entry, as the reload below expects exactly one chunk.
        document->appendChunk(chunk);
        context->insert(chunk);
        QString error;
        ASSERT_TRUE(context->save(&error)) << error.toStdString();
        EXPECT_FALSE(context->hasChanges());
        // Ids and generated dates are copied out because the record objects go away with the
        // context at the end of this scope.
        conversationID = conversation->id();
        messageID = message->id();
        documentID = document->id();
        chunkID = chunk->id();
        createdAt = conversation->createdAt();
        addedAt = document->addedAt();
    }
    auto context = openStore();
    Conversation* conversation = context->conversation(conversationID);
    ASSERT_NE(conversation, nullptr);
    EXPECT_EQ(conversation->title(), QStringLiteral("New Chat"));
    EXPECT_EQ(conversation->createdAt(), createdAt);
    EXPECT_EQ(conversation->updatedAt(), updated);
    // QDateTime equality compares instants, so the check above would pass with the original offset
    // too. This one pins the result to UTC.
    EXPECT_EQ(conversation->updatedAt().timeSpec(), Qt::UTC);
    EXPECT_EQ(conversation->updatedAt().time().msec(), 123);

    ASSERT_EQ(conversation->messages().size(), 1);
    ChatMessage* message = conversation->messages().first();
    EXPECT_EQ(message->id(), messageID);
    EXPECT_EQ(message->role(), MessageRole::Assistant);
    EXPECT_EQ(message->text(), text);
    EXPECT_EQ(message->timestamp(), stamp);
    EXPECT_EQ(message->conversation(), conversation);

    ASSERT_EQ(conversation->documents().size(), 1);
    MarlixDocument* document = conversation->documents().first();
    EXPECT_EQ(document->id(), documentID);
    EXPECT_EQ(document->fileName(), QStringLiteral("paper.pdf"));
    EXPECT_EQ(document->pageCount(), 1234567890123LL);
    EXPECT_EQ(document->addedAt(), addedAt);
    ASSERT_EQ(document->chunks().size(), 1);
    DocumentChunk* chunk = document->chunks().first();
    EXPECT_EQ(chunk->id(), chunkID);
    EXPECT_EQ(chunk->index(), 42);
    EXPECT_EQ(chunk->document(), document);
    // Compares encoded bytes instead of doubles, since -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(chunk->embeddingData(), encodeEmbedding(vector));

    RawStore raw(storePath());
    // Four doubles of eight bytes each give 32 bytes. The typeof check that follows makes sure the
    // column holds raw bytes and not text, which SQLite's flexible typing would also accept.
    EXPECT_EQ(raw.integer("SELECT length(embedding_data) FROM document_chunk WHERE id = ?1", idBytes(chunkID)), 32);
    EXPECT_EQ(raw.text("SELECT typeof(embedding_data) FROM document_chunk WHERE id = ?1", idBytes(chunkID)),
              QStringLiteral("blob"));
}

TEST_F(StoreContextTest, OneObjectPerStoredRow)
{
    QUuid id;
    {
        auto context = openStore();
        auto* conversation = new Conversation(QStringLiteral("c"));
        context->insert(conversation);
        conversation->appendMessage(
            new ChatMessage(MessageRole::User, QStringLiteral("m"), QDateTime::currentDateTimeUtc()));
        auto* document = new MarlixDocument(QStringLiteral("d.pdf"), 1);
        document->setConversation(conversation);
        document->appendChunk(new DocumentChunk(QStringLiteral("t"), 0, std::vector<double>{1}));
        ASSERT_TRUE(context->save());
        id = conversation->id();
        EXPECT_EQ(context->conversation(id), conversation);
    }
    auto context = openStore();
    Conversation* conversation = context->conversation(id);
    // The comparisons from here on are between pointers, not contents. Whichever way a row is
    // reached, by id, list model, parent or child, it must yield the same object; two copies of
    // one row could be edited apart and overwrite each other.
    EXPECT_EQ(context->conversations()->conversationAt(0), conversation);
    EXPECT_EQ(conversation->messages(), conversation->messages());
    EXPECT_EQ(conversation->messages().first(), conversation->sortedMessages().first());
    EXPECT_EQ(conversation->documents().first(), conversation->documents().first());
    MarlixDocument* document = conversation->documents().first();
    EXPECT_EQ(document->chunks().first(), document->chunks().first());
    EXPECT_EQ(document->chunks().first()->document(), document);
    EXPECT_EQ(document->conversation(), conversation);
    // Saving and reading again keeps the same objects.
    conversation->setTitle(QStringLiteral("renamed"));
    ASSERT_TRUE(context->save());
    EXPECT_EQ(context->conversation(id), conversation);
    EXPECT_EQ(conversation->documents().first(), document);
}

TEST_F(StoreContextTest, ListsAreReadFromDiskOnlyWhenFirstUsed)
{
    QUuid id;
    {
        auto context = openStore();
        for (int i = 0; i < 20; ++i) {
            auto* conversation = new Conversation(QStringLiteral("c%1").arg(i));
            context->insert(conversation);
            for (int k = 0; k < 5; ++k)
                conversation->appendMessage(
                    new ChatMessage(MessageRole::User, QString::number(k), QDateTime::currentDateTimeUtc()));
            auto* document = new MarlixDocument(QStringLiteral("d.pdf"), 1);
            document->setConversation(conversation);
            for (int k = 0; k < 3; ++k)
                document->appendChunk(new DocumentChunk(QString::number(k), k, std::vector<double>{double(k)}));
            id = conversation->id();
        }
        ASSERT_TRUE(context->save());
    }
    auto context = openStore();
    EXPECT_EQ(context->conversations()->rowCount(), 20);
    // Loaded records become children of the context, so counting children by type shows what has
    // been read so far. The file holds 100 messages, 20 documents and 60 chunks, yet listing the
    // 20 conversations must load none of them.
    EXPECT_EQ(context->findChildren<ChatMessage*>().size(), 0);
    EXPECT_EQ(context->findChildren<MarlixDocument*>().size(), 0);

    Conversation* conversation = context->conversation(id);
    // Reading one conversation's messages brings in its 5 and nothing else: no messages of the
    // other 19 conversations and no documents.
    EXPECT_EQ(conversation->messages().size(), 5);
    EXPECT_EQ(context->findChildren<ChatMessage*>().size(), 5);
    EXPECT_EQ(context->findChildren<MarlixDocument*>().size(), 0);

    ASSERT_EQ(conversation->documents().size(), 1);
    // Loading a document must not pull in its chunks, which carry the embeddings. They arrive with
    // the chunks() call below, 3 for this document.
    EXPECT_EQ(context->findChildren<DocumentChunk*>().size(), 0);
    EXPECT_EQ(conversation->documents().first()->chunks().size(), 3);
    EXPECT_EQ(context->findChildren<DocumentChunk*>().size(), 3);
}

TEST_F(StoreContextTest, AppendingToAStoredConversationKeepsItsEarlierMessages)
{
    QUuid id;
    {
        auto context = openStore();
        auto* conversation = new Conversation(QStringLiteral("c"));
        context->insert(conversation);
        conversation->appendMessage(
            new ChatMessage(MessageRole::User, QStringLiteral("one"), QDateTime::currentDateTimeUtc()));
        ASSERT_TRUE(context->save());
        id = conversation->id();
    }
    {
        auto context = openStore();
        // The list is still on disk when the new message arrives.
        auto* message = new ChatMessage(MessageRole::Assistant, QStringLiteral("two"), QDateTime::currentDateTimeUtc());
        message->setConversation(context->conversation(id));
        EXPECT_EQ(message->parent(), context.get());
        // The first read after the append has to merge the stored message with the pending one.
        // Taking the pending one as the whole list would give 1 and hide the earlier message.
        EXPECT_EQ(context->conversation(id)->messages().size(), 2);
        ASSERT_TRUE(context->save());
    }
    auto context = openStore();
    const QList<ChatMessage*> messages = context->conversation(id)->sortedMessages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0]->text(), QStringLiteral("one"));
    EXPECT_EQ(messages[1]->text(), QStringLiteral("two"));
}

TEST_F(StoreContextTest, DeletingAConversationCascadesInOneSave)
{
    QUuid keptID, deletedID;
    {
        auto context = openStore();
        for (int i = 0; i < 2; ++i) {
            auto* conversation = new Conversation(QStringLiteral("c"));
            context->insert(conversation);
            conversation->appendMessage(
                new ChatMessage(MessageRole::User, QStringLiteral("m"), QDateTime::currentDateTimeUtc()));
            for (int d = 0; d < 2; ++d) {
                auto* document = new MarlixDocument(QStringLiteral("d.pdf"), 1);
                document->setConversation(conversation);
                for (int k = 0; k < 3; ++k)
                    document->appendChunk(new DocumentChunk(QStringLiteral("t"), k, std::vector<double>{1.0}));
            }
            (i == 0 ? keptID : deletedID) = conversation->id();
        }
        ASSERT_TRUE(context->save());
    }
    // 2 conversations with 2 documents of 3 chunks each. After the deletion exactly half must be
    // left: 1 conversation, 1 message, 2 documents and 6 chunks.
    EXPECT_EQ(count("document_chunk"), 12);

    auto context = openStore();
    // Part of the graph is loaded, part is still on disk only: both must go.
    Conversation* doomed = context->conversation(deletedID);
    // Calling messages() loads this conversation's messages, while its documents and chunks stay
    // unread. The QPointer turns null when the object is destroyed, so the test can watch for that
    // without touching freed memory.
    QPointer<ChatMessage> message = doomed->messages().first();
    context->remove(doomed);
    EXPECT_EQ(context->conversation(deletedID), nullptr);
    EXPECT_EQ(context->conversations()->rowCount(), 1);
    ASSERT_TRUE(context->save());
    // No event loop is running here, so objects scheduled with deleteLater() would stay alive;
    // this delivers their pending deletions now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(message.isNull());

    EXPECT_EQ(count("conversation"), 1);
    EXPECT_EQ(count("chat_message"), 1);
    EXPECT_EQ(count("marlix_document"), 2);
    EXPECT_EQ(count("document_chunk"), 6);
    RawStore raw(storePath());
    EXPECT_EQ(raw.integer("SELECT count(*) FROM marlix_document WHERE conversation_id = ?1", idBytes(keptID)), 2);
}

TEST_F(StoreContextTest, DeletingADocumentTakesItsChunksAndLeavesItsConversation)
{
    QUuid conversationID;
    {
        auto context = openStore();
        auto* conversation = new Conversation(QStringLiteral("c"));
        context->insert(conversation);
        conversation->appendMessage(
            new ChatMessage(MessageRole::User, QStringLiteral("m"), QDateTime::currentDateTimeUtc()));
        for (int d = 0; d < 2; ++d) {
            auto* document = new MarlixDocument(QStringLiteral("d%1.pdf").arg(d), 1);
            document->setConversation(conversation);
            context->insert(document);
            for (int k = 0; k < 4; ++k)
                document->appendChunk(new DocumentChunk(QStringLiteral("t"), k, std::vector<double>{1.0}));
        }
        ASSERT_TRUE(context->save());
        conversationID = conversation->id();
    }
    auto context = openStore();
    Conversation* conversation = context->conversation(conversationID);
    MarlixDocument* first = conversation->documents().first();
    QSignalSpy changed(conversation, &Conversation::documentsChanged);
    context->remove(first);  // its chunks were never loaded
    // One removal announces itself once, and the document leaves the list at once, before the
    // save.
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(conversation->documents().size(), 1);
    EXPECT_EQ(conversation->documents().first()->fileName(), QStringLiteral("d1.pdf"));
    ASSERT_TRUE(context->save());

    EXPECT_EQ(count("marlix_document"), 1);
    EXPECT_EQ(count("document_chunk"), 4);
    EXPECT_EQ(count("chat_message"), 1);
    EXPECT_EQ(count("conversation"), 1);
}

TEST_F(StoreContextTest, ADocumentMovedOutOfADeletedConversationSurvives)
{
    auto context = openStore();
    auto* from = new Conversation(QStringLiteral("from"));
    auto* to = new Conversation(QStringLiteral("to"));
    context->insert(from);
    context->insert(to);
    auto* document = new MarlixDocument(QStringLiteral("d.pdf"), 1);
    document->setConversation(from);
    document->appendChunk(new DocumentChunk(QStringLiteral("t"), 0, std::vector<double>{1.0}));
    ASSERT_TRUE(context->save());

    // The move is still unsaved when the old owner is removed, so the stored row names `from`
    // until the next save. That save has to honour the new owner; deleting whatever the file still
    // lists under `from` would take the document and its chunk with it.
    document->setConversation(to);
    EXPECT_TRUE(from->documents().isEmpty());
    context->remove(from);
    ASSERT_TRUE(context->save());
    EXPECT_EQ(count("marlix_document"), 1);
    EXPECT_EQ(count("document_chunk"), 1);
}

TEST_F(StoreContextTest, UnsavedRecordsOfARemovedConversationAreNeverWritten)
{
    auto context = openStore();
    auto* conversation = new Conversation(QStringLiteral("c"));
    context->insert(conversation);
    conversation->appendMessage(
        new ChatMessage(MessageRole::User, QStringLiteral("m"), QDateTime::currentDateTimeUtc()));
    context->remove(conversation);
    // Adding and then removing a record that was never saved cancels out, so there is nothing left
    // to write. The message goes too, although only its conversation was removed.
    EXPECT_FALSE(context->hasChanges());
    ASSERT_TRUE(context->save());
    EXPECT_EQ(count("conversation"), 0);
    EXPECT_EQ(count("chat_message"), 0);
}

TEST_F(StoreContextTest, InsertingAChunkBringsInItsWholeGraph)
{
    auto context = openStore();
    auto* conversation = new Conversation(QStringLiteral("c"));
    // Passing the conversation as third argument makes it the QObject parent for now. Inserting
    // must move ownership to the context, as the parent checks below confirm.
    auto* document = new MarlixDocument(QStringLiteral("d.pdf"), 1, conversation);
    document->setConversation(conversation);
    auto* chunk = new DocumentChunk(QStringLiteral("t"), 0, std::vector<double>{1.0});
    document->appendChunk(chunk);
    // The sole insert in this test. The context has to follow the links upwards from chunk to
    // document to conversation, or the chunk's row would refer to a document that was not stored.
    context->insert(chunk);
    EXPECT_EQ(context->conversation(conversation->id()), conversation);
    EXPECT_EQ(conversation->parent(), context.get());
    EXPECT_EQ(document->parent(), context.get());
    ASSERT_TRUE(context->save());
    EXPECT_EQ(count("conversation"), 1);
    EXPECT_EQ(count("marlix_document"), 1);
    EXPECT_EQ(count("document_chunk"), 1);
}

TEST_F(StoreContextTest, AHeldBackDocumentReachesTheFileWholeOrNotAtAll)
{
    QUuid keptID;
    {
        auto context = openStore();
        auto* conversation = new Conversation(QStringLiteral("c"));
        context->insert(conversation);
        auto addDocument = [&](const QString& name) {
            auto* document = new MarlixDocument(name, 1);
            document->setConversation(conversation);
            context->insert(document);
            // Held back before the first chunk is appended, so no save can catch the document half
            // filled.
            context->holdBack(document);
            for (int k = 0; k < 3; ++k)
                document->appendChunk(new DocumentChunk(QStringLiteral("t"), k, std::vector<double>{1.0}));
            return document;
        };
        MarlixDocument* kept = addDocument(QStringLiteral("kept.pdf"));
        MarlixDocument* unfinished = addDocument(QStringLiteral("unfinished.pdf"));
        keptID = kept->id();

        // Other changes save while both imports run; neither document goes with them.
        conversation->appendMessage(
            new ChatMessage(MessageRole::User, QStringLiteral("m"), QDateTime::currentDateTimeUtc()));
        ASSERT_TRUE(context->save());
        EXPECT_EQ(count("chat_message"), 1);
        // The save succeeds and writes the message, yet skips both held documents together with
        // their chunks.
        EXPECT_EQ(count("marlix_document"), 0);
        EXPECT_EQ(count("document_chunk"), 0);

        kept->appendChunk(new DocumentChunk(QStringLiteral("t"), 3, std::vector<double>{1.0}));
        // Ends the hold after a fourth chunk was added. The document becomes an ordinary pending
        // change, and the next save writes it with all 4 chunks, while `unfinished` keeps its 3 in
        // memory.
        context->release(kept);
        EXPECT_TRUE(context->hasChanges());
        ASSERT_TRUE(context->save());
        EXPECT_EQ(count("marlix_document"), 1);
        EXPECT_EQ(count("document_chunk"), 4);
        EXPECT_EQ(unfinished->chunks().size(), 3);
        // The context goes away (the application quits) while `unfinished` is still held back.
    }
    // Destroying a context saves its pending changes, but a document still on hold is left out, so
    // the counts are the same as before the scope ended.
    EXPECT_EQ(count("marlix_document"), 1);
    EXPECT_EQ(count("document_chunk"), 4);
    RawStore raw(storePath());
    EXPECT_EQ(raw.text("SELECT file_name FROM marlix_document WHERE id = ?1", idBytes(keptID)),
              QStringLiteral("kept.pdf"));
}

// A held document with many chunks, in a conversation that is not saved yet.
MarlixDocument* addHeldDocument(StoreContext& context, int chunks)
{
    auto* conversation = new Conversation(QStringLiteral("c"));
    context.insert(conversation);
    auto* document = new MarlixDocument(QStringLiteral("big.pdf"), 300);
    document->setConversation(conversation);
    context.insert(document);
    context.holdBack(document);
    // Pages take three chunks each by integer division: chunk 0 is on page 1 and chunk 899 on page
    // 1 + 299 = 300. With 384 doubles, each embedding alone is 3072 bytes, so the write has real
    // volume.
    for (int k = 0; k < chunks; ++k)
        document->appendChunk(
            new DocumentChunk(QStringLiteral("passage %1 ").arg(k).repeated(100), k, std::vector<double>(384, k),
                              1 + k / 3));
    return document;
}

// Turns the event loop until the future is done, then returns its result. The && matters:
// QFuture::result() blocks until a result exists, so it is skipped when the wait ends without one.
bool finished(const QFuture<bool>& future)
{
    return processEventsUntil([&] { return future.isFinished(); }) && future.result();
}

TEST_F(StoreContextTest, ADocumentWrittenInTheBackgroundReachesTheFileWholeWithChangesMadeMeanwhile)
{
    auto context = openStore();
    MarlixDocument* document = addHeldDocument(*context, 900);
    // Starts the write and returns at once. The conversation was not saved beforehand, so it must
    // reach the file as well, or the document's row would have no owner.
    QFuture<bool> saving = context->releaseInBackground(document);
    // Made while the other thread writes the rows it copied: saved afterwards, not lost.
    document->setEmbeddingModel(QStringLiteral("changed meanwhile"));
    EXPECT_FALSE(context->hasChanges());  // still held
    ASSERT_TRUE(finished(saving));
    EXPECT_EQ(count("conversation"), 1);
    EXPECT_EQ(count("marlix_document"), 1);
    EXPECT_EQ(count("document_chunk"), 900);
    // Every chunk text contains the word "passage" 100 times, but a full-text match returns a row
    // once, so 900 means that each chunk was indexed.
    EXPECT_EQ(RawStore(storePath()).integer("SELECT count(*) FROM chunk_search WHERE chunk_search MATCH 'passage'"),
              900);
    // With the background write over, the hold is gone and the model name set meanwhile counts as
    // a pending change. Clearing the document's changed state on completion would have lost it.
    ASSERT_TRUE(context->hasChanges());
    ASSERT_TRUE(context->save());
    EXPECT_FALSE(context->hasChanges());
    // Closes the store first, so the context below has to read everything from the file.
    context.reset();

    StoreContext reopened;
    ASSERT_TRUE(reopened.open(storePath()));
    ASSERT_EQ(reopened.conversations()->rowCount(), 1);
    const QList<MarlixDocument*> documents = reopened.conversations()->conversationAt(0)->documents();
    ASSERT_EQ(documents.size(), 1);
    EXPECT_EQ(documents.first()->embeddingModel(), QStringLiteral("changed meanwhile"));
    const QList<DocumentChunk*> chunks = documents.first()->chunks();
    ASSERT_EQ(chunks.size(), 900);
    EXPECT_EQ(chunks[899]->text(), QStringLiteral("passage 899 ").repeated(100));
    EXPECT_EQ(chunks[899]->page(), 300);
}

TEST_F(StoreContextTest, ADocumentRemovedWhileWrittenInTheBackgroundLeavesNoRows)
{
    auto context = openStore();
    MarlixDocument* document = addHeldDocument(*context, 400);
    QFuture<bool> saving = context->releaseInBackground(document);
    // The writer may already have copied the rows and can still commit them after this call.
    // Whichever side is quicker, the save after the future completes must leave no document or
    // chunk behind.
    context->remove(document);
    ASSERT_TRUE(finished(saving));
    ASSERT_TRUE(context->save());
    EXPECT_EQ(count("conversation"), 1);
    EXPECT_EQ(count("marlix_document"), 0);
    EXPECT_EQ(count("document_chunk"), 0);
}

TEST_F(StoreContextTest, AFailedBackgroundWriteLeavesNoPartOfTheDocumentAndIsSavedLater)
{
    auto context = openStore();
    // Keeps the wait for the lock short, so the blocked write below fails after about 50 ms.
    context->setBusyTimeout(50);
    MarlixDocument* document = addHeldDocument(*context, 300);
    // The held document stays out of this save. With the conversation already stored, the failure
    // below concerns the document alone.
    ASSERT_TRUE(context->save());  // the conversation
    QFuture<bool> saving;
    {
        RawStore other(storePath());  // another writer holds the lock past the busy timeout
        // Takes SQLite's single write lock up front. In WAL mode reading stays possible, and this
        // same connection can do the counts below.
        other.exec("BEGIN IMMEDIATE");
        saving = context->releaseInBackground(document);
        ASSERT_TRUE(processEventsUntil([&] { return saving.isFinished(); }));
        EXPECT_FALSE(saving.result());
        EXPECT_EQ(other.integer("SELECT count(*) FROM marlix_document"), 0);
        EXPECT_EQ(other.integer("SELECT count(*) FROM document_chunk"), 0);
        other.exec("ROLLBACK");
    }
    EXPECT_FALSE(context->lastSaveError().isEmpty());
    // A failed background write must hand the document back as a normal unsaved change, so that
    // the plain save below writes it with all 300 chunks.
    ASSERT_TRUE(context->hasChanges());
    ASSERT_TRUE(context->save());
    EXPECT_EQ(count("marlix_document"), 1);
    EXPECT_EQ(count("document_chunk"), 300);
}

TEST_F(StoreContextTest, ChangesAreSavedAutomaticallyAndAtDestruction)
{
    QUuid id;
    {
        auto context = openStore();
        context->setAutosaveDelay(20);
        auto* conversation = new Conversation(QStringLiteral("c"));
        context->insert(conversation);
        id = conversation->id();
        ASSERT_TRUE(processEventsUntil([&] { return !context->hasChanges(); }));
        EXPECT_EQ(count("conversation"), 1);

        // With a one-minute delay the timer cannot fire before the scope ends, so the new title
        // can reach the file only through the context's destructor.
        context->setAutosaveDelay(60'000);
        conversation->setTitle(QStringLiteral("kept at exit"));
    }
    RawStore raw(storePath());
    EXPECT_EQ(raw.text("SELECT title FROM conversation WHERE id = ?1", idBytes(id)), QStringLiteral("kept at exit"));
}

TEST_F(StoreContextTest, AFailedSaveKeepsChangesForTheNextAutomaticSave)
{
    auto context = openStore();
    context->setBusyTimeout(50);
    auto* conversation = new Conversation(QStringLiteral("c"));
    context->insert(conversation);
    ASSERT_TRUE(context->save());

    RawStore other(storePath());
    // In WAL mode this blocks other writers but not readers, so the save fails on the lock once
    // the 50 ms busy timeout has passed.
    other.exec("BEGIN EXCLUSIVE");  // another writer holds the store
    conversation->setTitle(QStringLiteral("after the lock"));
    conversation->appendMessage(
        new ChatMessage(MessageRole::User, QStringLiteral("m"), QDateTime::currentDateTimeUtc()));
    QSignalSpy failed(context.get(), &StoreContext::saveFailed);
    QString error;
    EXPECT_FALSE(context->save(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("locked"))) << error.toStdString();
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(context->lastSaveError(), error);
    EXPECT_TRUE(context->hasChanges());
    EXPECT_EQ(conversation->title(), QStringLiteral("after the lock"));

    // Nothing is changed after this point, so the shorter delay has to take effect for changes
    // that are already pending. The COMMIT below frees the lock and lets the retry succeed.
    context->setAutosaveDelay(20);
    other.exec("COMMIT");
    ASSERT_TRUE(processEventsUntil([&] { return !context->hasChanges(); }));
    // A successful save clears the earlier error, so the text reflects the latest outcome and not
    // an old failure.
    EXPECT_TRUE(context->lastSaveError().isEmpty());
    EXPECT_EQ(other.text("SELECT title FROM conversation WHERE id = ?1", idBytes(conversation->id())),
              QStringLiteral("after the lock"));
    EXPECT_EQ(other.integer("SELECT count(*) FROM chat_message"), 1);
}

TEST_F(StoreContextTest, AWriteErrorMidSaveKeepsTheStoreAndTheChanges)
{
    auto context = openStore();
    auto* conversation = new Conversation(QStringLiteral("before"));
    context->insert(conversation);
    ASSERT_TRUE(context->save());

    // Stand-in for a full disk: no file of this process may grow past 256 KB for a while.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
    // the write call fails with an error instead, which SQLite can report. It has to be in place
    // before the limit is lowered.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Lowers the soft limit only. An unprivileged process may raise that again up to the hard
    // limit, but could not undo a lowered hard limit.
    limited.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    auto* document = new MarlixDocument(QStringLiteral("big.pdf"), 1);
    document->setConversation(conversation);
    // 64 embeddings of 2048 doubles come to 1 MiB, four times the limit, so the save must fail
    // partway through its writes.
    for (int k = 0; k < 64; ++k)
        document->appendChunk(new DocumentChunk(QStringLiteral("t"), k, std::vector<double>(2048, k)));
    conversation->setTitle(QStringLiteral("after"));
    QString error;
    // The result is kept and checked later. An ASSERT here would leave the test on failure with
    // the process-wide limit still in force, breaking the tests that follow.
    const bool savedWhileFull = context->save(&error);

    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_FALSE(savedWhileFull);
    EXPECT_TRUE(error.contains(QStringLiteral("I/O error"))) << error.toStdString();
    EXPECT_TRUE(context->hasChanges());
    {
        RawStore raw(storePath());
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), QStringLiteral("ok"));
        // The old title and zero chunks show that the whole transaction was rolled back, not just
        // the row that failed to fit.
        EXPECT_EQ(raw.text("SELECT title FROM conversation"), QStringLiteral("before"));
        EXPECT_EQ(raw.integer("SELECT count(*) FROM document_chunk"), 0);
    }

    // Saves again with nothing re-entered: the title and all 64 chunks must still be pending in
    // memory from the failed attempt.
    ASSERT_TRUE(context->save(&error)) << error.toStdString();
    RawStore raw(storePath());
    EXPECT_EQ(raw.text("SELECT title FROM conversation"), QStringLiteral("after"));
    EXPECT_EQ(raw.integer("SELECT count(*) FROM document_chunk"), 64);
}

TEST_F(StoreContextTest, AnUnopenedContextKeepsRecordsInMemoryAndReportsSaves)
{
    StoreContext context;
    auto* conversation = new Conversation(QStringLiteral("c"));
    context.insert(conversation);
    EXPECT_EQ(context.conversations()->rowCount(), 1);
    QString error;
    // Without a database, save() must return false with a message and keep the changes marked as
    // unsaved, so a caller cannot mistake records held in memory for stored ones.
    EXPECT_FALSE(context.save(&error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(context.hasChanges());
}

}  // namespace
