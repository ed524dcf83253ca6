/*
 * Runs the reembedder over a store in a temporary folder and checks which documents it embeds,
 * when it holds back and what it saves. The fixture's addDocument() stores documents with made-up
 * vectors under a chosen model name; that name, compared with the test encoder's identity, decides
 * whether a document is due. Two atomic counters, shared with the embedding, tell how often it was
 * asked and whether a thread above idle priority did so.
 */
#include "documents/DocumentReembedder.h"
#include "documents/EmbeddingService.h"

#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

#include <sched.h>

// Documents whose vectors another encoder made are embedded again in the background, on a real
// store file, with an encoder of the test's own.

namespace {

// Vectors from a text's length and its first letter; counts its calls (from any thread), and
// those made from a thread above the lowest priority.
class CountingEmbedding : public SentenceEmbedding {
public:
    // The counters belong to the caller and have to outlive this object; notIdle may be null, in
    // which case the priority is not looked at.
    explicit CountingEmbedding(std::atomic<int>* calls, std::atomic<int>* notIdle = nullptr)
        : m_calls(calls)
        , m_notIdle(notIdle)
    { }
    // Reads the first character, so the text must not be empty. Three doubles make 24 bytes, which
    // cannot be mistaken for the 2048 values a document starts with.
    std::optional<std::vector<double>> vector(const QString& text) override
    {
        ++*m_calls;
        if (m_notIdle && sched_getscheduler(0) != SCHED_IDLE)
            ++*m_notIdle;
        return std::vector<double>{double(text.size()), double(text[0].unicode()), 1.0};
    }
    // A document stored under exactly this name counts as up to date. The tests repeat the string,
    // so change it in all places together.
    QString identity() const override { return QStringLiteral("test/encoder 3 0002"); }

private:
    std::atomic<int>* m_calls;
    std::atomic<int>* m_notIdle;
};

// Has to match the formula in CountingEmbedding::vector(), as the stored vectors are compared with
// it exactly.
std::vector<double> expected(const QString& text)
{
    return {double(text.size()), double(text[0].unicode()), 1.0};
}

class DocumentReembedderTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(context.open(path()));
        conversation = new Conversation(QStringLiteral("Notes"));
        context.insert(conversation);
    }

    QString path() const { return dir.filePath(QStringLiteral("store.sqlite")); }

    // Gives chunk i the text at i and a vector of 2048 values of 0.5, then saves, so the document
    // is on disk before a reembedder runs. An empty model name makes it due for embedding.
    MarlixDocument* addDocument(const QString& name, const QStringList& texts, const QString& model)
    {
        auto* document = new MarlixDocument(name, 1);
        document->setConversation(conversation);
        document->setEmbeddingModel(model);
        context.insert(document);
        for (qsizetype i = 0; i < texts.size(); ++i)
            document->appendChunk(new DocumentChunk(texts[i], i, std::vector<double>(2048, 0.5)));
        EXPECT_TRUE(context.save());
        return document;
    }

    QTemporaryDir dir;
    StoreContext context;
    Conversation* conversation = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> notIdle{0};
    // Declared after the counters its factory points to, so it is destroyed before them.
    EmbeddingService embeddings{[this] { return std::make_unique<CountingEmbedding>(&calls, &notIdle); }};
};

}  // namespace

TEST_F(DocumentReembedderTest, DocumentsOfAnotherEncoderGetTheCurrentOnesVectorsAndKeepThem)
{
    const QStringList oldTexts = {QStringLiteral("Anne walked"), QStringLiteral("by the harbour"),
                                  QStringLiteral("at Lyme")};
    MarlixDocument* old = addDocument(QStringLiteral("old.pdf"), oldTexts, QString());
    MarlixDocument* current =
        addDocument(QStringLiteral("current.pdf"), {QStringLiteral("kept as it is")}, QStringLiteral("test/encoder 3 0002"));
    // Keeps the bytes from before the run: 16,384 of them, where embedding this chunk again would
    // leave 24.
    const QByteArray currentBytes = current->chunks()[0]->embeddingData();

    DocumentReembedder reembedder(embeddings);
    reembedder.setPause(0);
    QStringList progress;
    QObject::connect(old, &MarlixDocument::embeddingProgressChanged, [&] { progress.append(old->embeddingProgress()); });
    int done = 0;
    QObject::connect(&reembedder, &DocumentReembedder::documentDone, [&](MarlixDocument* d) {
        EXPECT_EQ(d, old);
        ++done;
    });
    QCoro::waitFor(reembedder.run(&context));

    EXPECT_EQ(done, 1);
    EXPECT_EQ(calls, 3) << "only the other encoder's document is embedded";
    EXPECT_EQ(notIdle, 0) << "embedded at the lowest priority";
    // The last entry is empty: the progress text is cleared once the document is finished.
    EXPECT_EQ(progress, (QStringList{QStringLiteral("Embedding chunk 1 of 3..."), QStringLiteral("Embedding chunk 2 of 3..."),
                                     QStringLiteral("Embedding chunk 3 of 3..."), QString()}));
    EXPECT_FALSE(reembedder.isRunning());
    EXPECT_FALSE(context.hasChanges()) << "saved";

    // A second context reads the file itself, so the new vectors and model name have to be saved,
    // not just set on the objects.
    StoreContext fresh;
    ASSERT_TRUE(fresh.open(path()));
    for (const MarlixDocument* document : fresh.conversation(conversation->id())->documents()) {
        EXPECT_EQ(document->embeddingModel(), QStringLiteral("test/encoder 3 0002"));
        for (const DocumentChunk* chunk : document->chunks()) {
            if (document->fileName() == QLatin1String("old.pdf"))
                EXPECT_EQ(decodeEmbedding(chunk->embeddingData()), expected(chunk->text()));
            else
                EXPECT_EQ(chunk->embeddingData(), currentBytes);
        }
    }
}

// Nothing is embedded while a reply is being produced; the work goes on once it has ended.
TEST_F(DocumentReembedderTest, WaitsWhileAReplyIsProduced)
{
    addDocument(QStringLiteral("old.pdf"), {QStringLiteral("one"), QStringLiteral("two")}, QString());
    DocumentReembedder reembedder(embeddings);
    reembedder.setPause(0);
    bool replying = true;
    // Fires inside the event loop that waitFor() runs below. It first checks that nothing was
    // embedded so far and then ends the reply.
    QTimer::singleShot(300, [&] {
        EXPECT_EQ(calls, 0) << "embedded during a reply";
        replying = false;
    });
    QElapsedTimer clock;
    clock.start();
    // The predicate is the reembedder's only sign of a reply. Nothing announces the change to
    // false, so it has to be asked again for the run to finish.
    QCoro::waitFor(reembedder.run(&context, [&] { return replying; }));
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(calls, 2);
}

// Without an encoder nothing changes; a document removed while its chunks are embedded is let go.
TEST_F(DocumentReembedderTest, WithoutAnEncoderOrADocumentNothingIsChanged)
{
    MarlixDocument* old = addDocument(QStringLiteral("old.pdf"), {QStringLiteral("one")}, QString());
    // A service whose factory yields no encoder: the run has to end by itself and leave the old
    // model name and all 16,384 bytes in place.
    EmbeddingService none([] { return std::unique_ptr<SentenceEmbedding>(); });
    DocumentReembedder idle(none);
    QCoro::waitFor(idle.run(&context));
    EXPECT_EQ(old->embeddingModel(), QString());
    EXPECT_EQ(old->chunks()[0]->embeddingData().size(), 2048 * 8);

    QStringList texts;
    for (int i = 0; i < 50; ++i)
        texts.append(QStringLiteral("chunk %1").arg(i));
    MarlixDocument* long_ = addDocument(QStringLiteral("long.pdf"), texts, QString());
    DocumentReembedder reembedder(embeddings);
    reembedder.setPause(2);
    QObject::connect(long_, &MarlixDocument::embeddingProgressChanged, [&] {
        // The removal is put off to the next pass of the event loop, so the document is not
        // removed while its own signal is still being delivered.
        if (long_->embeddingProgress() == QLatin1String("Embedding chunk 5 of 50..."))
            QTimer::singleShot(0, [&] { context.remove(long_); });
    });
    QCoro::waitFor(reembedder.run(&context));
    // One call is for old.pdf and about five are for the long document up to its removal; the
    // bound leaves some room, while embedding everything would take 51.
    EXPECT_LT(calls, 12) << "the removed document's chunks were still embedded";
    // The first reembedder left this document as it was, so it was still due here, and removing
    // its neighbour must not end the run before it is done.
    EXPECT_EQ(old->embeddingModel(), QStringLiteral("test/encoder 3 0002")) << "the other document was still done";
    ASSERT_EQ(conversation->documents().size(), 1);
}
