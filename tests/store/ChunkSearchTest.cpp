/*
 * Saves documents with known chunk texts through a StoreContext, then compares what
 * rankChunksByText returns with what the chunk_search table holds when read over a separate
 * RawStore connection. Ranking sees what a save has written, so a search before the first save
 * finds nothing. The version 3 tests go the other way: OlderStore writes the file first, and
 * opening it with StoreContext either migrates it, reads it unchanged or fails and leaves it
 * alone. In each case the contexts and the raw connections meet at the fixture's storePath.
 */
#include "StoreTestSupport.h"

#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"
#include "store/StoreSql.h"

#include <vector>

// The full-text ranking of a document's chunks and the record of which encoder made its vectors,
// on real store files: the index follows every save and removal, ranks by BM25 within one
// document with English stems, and a file of the previous layout is brought to this one in one
// transaction with everything kept.

namespace {

class ChunkSearchTest : public StoreTest {
protected:
    // A failed open is reported but the context is still returned: ASSERT macros need a void
    // function, so this one can only use EXPECT. A test that depends on the open must check isOpen
    // itself.
    std::unique_ptr<StoreContext> openStore()
    {
        auto context = std::make_unique<StoreContext>();
        // The long delay keeps an autosave from running in mid-test, so what the file holds is
        // decided by the explicit save calls.
        context->setAutosaveDelay(60'000);
        QString error;
        EXPECT_TRUE(context->open(storePath(), &error)) << error.toStdString();
        return context;
    }

    // Attaches the document to its conversation before inserting it, and appends the chunks
    // afterwards. Nothing here saves, so the caller must do so before it searches.
    MarlixDocument* addDocument(StoreContext& context, Conversation* conversation, const QString& name,
                                const QStringList& texts)
    {
        auto* document = new MarlixDocument(name, 1);
        document->setConversation(conversation);
        context.insert(document);
        // Index and vector both follow the position: the second text gets index 1 and the vector
        // {1.0, 1.0}. The differing first value lets a test tell whose vector it reads back.
        for (qsizetype i = 0; i < texts.size(); ++i)
            document->appendChunk(new DocumentChunk(texts[i], i, std::vector<double>{double(i), 1.0}));
        return document;
    }

    // The indexes of the ranked chunks.
    static std::vector<qint64> ranked(StoreContext& context, MarlixDocument* document, const QString& expression)
    {
        std::vector<qint64> indexes;
        // The outer loop runs over the ids, so the result keeps the order of the ranking and not
        // that of the chunks. An id from another document finds no chunk and leaves the result
        // shorter than the id list, which the size check reports.
        const QList<QUuid> ids = context.rankChunksByText(document, expression);
        for (const QUuid& id : ids)
            for (const DocumentChunk* chunk : document->chunks())
                if (chunk->id() == id)
                    indexes.push_back(chunk->index());
        EXPECT_EQ(indexes.size(), static_cast<std::size_t>(ids.size())) << "every id is one of the document's chunks";
        return indexes;
    }
};

// Chunk 0 has neither word, chunk 1 has heron twice and nest twice, chunk 2 has one heron, and
// chunk 3 has one nesting in a much longer text. That gives the order 1, 2, 3 for the two words
// together.
TEST_F(ChunkSearchTest, RanksADocumentsSavedChunksByBm25WithEnglishStems)
{
    auto context = openStore();
    auto* conversation = new Conversation(QStringLiteral("Birds"));
    context->insert(conversation);
    MarlixDocument* birds = addDocument(*context, conversation, QStringLiteral("birds.pdf"),
                                        {QStringLiteral("The parish accounts of the year."),
                                         QStringLiteral("A heron nests in the reeds; herons nest there every winter."),
                                         QStringLiteral("Once, a heron was seen by the lake."),
                                         QStringLiteral("Nesting birds of the Café du Lac, as the parish records "
                                                        "tell over many pages about other things entirely.")});
    // This text is dense in both words, so a ranking that was not limited to one document would
    // let it in.
    MarlixDocument* other = addDocument(*context, conversation, QStringLiteral("other.pdf"),
                                        {QStringLiteral("Herons and more herons, nesting herons.")});
    EXPECT_TRUE(context->rankChunksByText(birds, QStringLiteral("\"heron\"")).isEmpty()) << "nothing saved yet";
    ASSERT_TRUE(context->save());

    // More matches rank higher, and of one match each the shorter chunk; the other document's chunk
    // never appears.
    EXPECT_EQ(ranked(*context, birds, QStringLiteral("\"heron\" OR \"nest\"")), (std::vector<qint64>{1, 2, 3}));
    EXPECT_EQ(ranked(*context, birds, QStringLiteral("\"nesting\"")), (std::vector<qint64>{1, 3}))
        << "nests, nest and nesting share a stem";
    EXPECT_EQ(ranked(*context, birds, QStringLiteral("\"cafe\"")), (std::vector<qint64>{3})) << "accents ignored";
    EXPECT_EQ(ranked(*context, other, QStringLiteral("\"heron\"")), (std::vector<qint64>{0}));
    EXPECT_TRUE(ranked(*context, birds, QStringLiteral("\"rockets\"")).empty());
    // A query that cannot be parsed gives the same empty list as one without matches.
    EXPECT_TRUE(context->rankChunksByText(birds, QStringLiteral("\"unclosed")).isEmpty()) << "not an expression";

    // A removed document's chunks leave the index with it, in the same save.
    context->remove(other);
    ASSERT_TRUE(context->save());
    RawStore raw(storePath());
    // The two matches are chunks 1 and 2 of the remaining document, and the four rows below are
    // its four chunks.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunk_search WHERE chunk_search MATCH 'herons'"), 2);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunk_search"), 4);
    // This update goes past StoreContext in plain SQL. The new word is found and the old one is
    // not, so the database itself keeps the index in step with the chunk table.
    raw.exec("UPDATE document_chunk SET text = 'rockets to orbit' WHERE chunk_index = 0");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunk_search WHERE chunk_search MATCH 'rocket'"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunk_search WHERE chunk_search MATCH 'accounts'"), 0);
}

TEST_F(ChunkSearchTest, TheEncoderOfADocumentsVectorsAndNewVectorsAreKept)
{
    QUuid id;
    {
        // The inner scope closes this context before the next one opens, so the values checked at
        // the end come from the file.
        auto context = openStore();
        auto* conversation = new Conversation(QStringLiteral("Notes"));
        context->insert(conversation);
        MarlixDocument* document =
            addDocument(*context, conversation, QStringLiteral("notes.pdf"), {QStringLiteral("one"), QStringLiteral("two")});
        EXPECT_EQ(document->embeddingModel(), QString());
        document->setEmbeddingModel(QStringLiteral("owner/encoder 384 00ff"));
        ASSERT_TRUE(context->save());
        // The chunk is already stored by now, so this covers an update, and one that changes the
        // length of the vector from two values to three.
        document->chunks()[1]->setEmbedding(std::vector<double>{-0.5, 0.25, 3.0});
        ASSERT_TRUE(context->save());
        id = conversation->id();
    }
    auto context = openStore();
    const MarlixDocument* document = context->conversation(id)->documents().value(0);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->embeddingModel(), QStringLiteral("owner/encoder 384 00ff"));
    // These numbers are exact in binary floating point, so they can be compared with equality
    // after encoding and decoding.
    EXPECT_EQ(decodeEmbedding(document->chunks()[1]->embeddingData()), (std::vector<double>{-0.5, 0.25, 3.0}));
    // The neighbour keeps the vector that addDocument gave it.
    EXPECT_EQ(decodeEmbedding(document->chunks()[0]->embeddingData()), (std::vector<double>{0.0, 1.0}));
}

// A file as version 3 left it: its layout, then rows written by SQL.
class VersionThreeTest : public ChunkSearchTest {
protected:
    static constexpr int previousVersion = 3;

    void writeVersionThree(const char* extraStatement = nullptr)
    {
        OlderStore store(storePath(), previousVersion, extraStatement);
        store.conversation(m_conversation, "Old notes");
        store.document(m_document, m_conversation, "notes.pdf", 1700000040000, 7);
        store.chunk(m_document, "the herons nest in winter", 0, {0.25, -1.5});
        // The indexes 0 and 3 leave a gap, so a result of 3 can only be the stored chunk index and
        // not the position in the list, which is 1.
        store.chunk(m_document, "rockets reach orbit", 3, {0.25, -1.5});
    }

    // Fixed before the rows are written, so that a test can look up through StoreContext what was
    // inserted by SQL.
    QUuid m_conversation = QUuid::createUuid();
    QUuid m_document = QUuid::createUuid();
};

TEST_F(VersionThreeTest, IsMigratedWithItsChunksIndexedAndTheirVectorsKept)
{
    writeVersionThree();
    auto context = openStore();
    ASSERT_TRUE(context->isOpen());
    {
        RawStore raw(storePath());
        EXPECT_EQ(raw.integer("PRAGMA user_version"), StoreSql::schemaVersion);
    }
    MarlixDocument* document = context->conversation(m_conversation)->documents().value(0);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->fileName(), QStringLiteral("notes.pdf"));
    EXPECT_EQ(document->pageCount(), 7);
    EXPECT_EQ(document->embeddingModel(), QString()) << "made by the word embedding of before";
    ASSERT_EQ(document->chunks().size(), 2);
    EXPECT_EQ(decodeEmbedding(document->chunks()[1]->embeddingData()), (std::vector<double>{0.25, -1.5}));
    // These rows were written before the index existed, so a match shows that the migration filled
    // it from the stored chunks.
    EXPECT_EQ(ranked(*context, document, QStringLiteral("\"orbit\"")), (std::vector<qint64>{3}));
    EXPECT_EQ(ranked(*context, document, QStringLiteral("\"heron\" OR \"rocket\"")).size(), 2u);
}

// Opened read-only (as a damaged file is), a version 3 file is read as it is: its documents and
// their chunks show, and nothing is written.
TEST_F(VersionThreeTest, OpenedReadOnlyShowsItsDocumentsAsTheyAre)
{
    writeVersionThree();
    const QByteArray before = readFile(storePath());
    StoreContext context;
    QString error;
    ASSERT_TRUE(context.openReadOnly(storePath(), &error)) << error.toStdString();
    const MarlixDocument* document = context.conversation(m_conversation)->documents().value(0);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->fileName(), QStringLiteral("notes.pdf"));
    EXPECT_EQ(document->pageCount(), 7);
    // The version 3 table has no column for the encoder, and the read-only path must give an empty
    // name instead of failing on it.
    EXPECT_EQ(document->embeddingModel(), QString());
    ASSERT_EQ(document->chunks().size(), 2);
    EXPECT_EQ(document->chunks()[1]->text(), QStringLiteral("rockets reach orbit"));
    EXPECT_EQ(readFile(storePath()), before);
}

TEST_F(VersionThreeTest, AFailedMigrationLeavesTheFileAsItWas)
{
    // A table in the way of the index: the whole step is undone, the file keeps version 3.
    writeVersionThree("CREATE TABLE chunk_search (text TEXT)");
    StoreContext context;
    QString error;
    EXPECT_FALSE(context.open(storePath(), &error));
    EXPECT_TRUE(error.contains(storePath())) << error.toStdString();
    RawStore raw(storePath());
    EXPECT_EQ(raw.integer("PRAGMA user_version"), previousVersion);
    // A column left behind here would mean that part of the step outlived the failure.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_table_info('marlix_document') WHERE name = 'embedding_model'"),
              0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM document_chunk"), 2);
}

}  // namespace
