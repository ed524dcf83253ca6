#include "StoreFixture.h"

#include "documents/EmbeddingService.h"
#include "session/DocumentContext.h"

#include <cmath>
#include <limits>

// The passages chosen for a question, on a real store (its full-text index ranks the saved chunk
// texts) with an encoder of the test's own: it gives every question the same unit vector q, so
// each chunk's cosine score is set by the vector it is given.

namespace {

const QString instruction = QStringLiteral(
    "The user has attached the document(s) below. Treat the content as a single coherent document and use it "
    "to answer their question. Quote or refer to specific parts when helpful. If the question is a summary "
    "request, summarize what you can from the passages provided. If the answer truly isn't anywhere in the "
    "document, say so plainly.\n\n");

const QString encoder = QStringLiteral("test/encoder 8 0001");
const QString question = QStringLiteral("How do rockets reach orbit around the earth?");
// The test's encoder has no vector for it, and it has no word that is not a stop word.
const QString unembeddable = QStringLiteral("and the of it");

class FixedQuestionEmbedding : public SentenceEmbedding {
public:
    explicit FixedQuestionEmbedding(std::vector<double> q)
        : m_q(std::move(q))
    { }
    std::optional<std::vector<double>> vector(const QString&) override { return m_q; }
    std::optional<std::vector<double>> queryVector(const QString& text) override
    {
        if (text == unembeddable)
            return std::nullopt;
        return m_q;
    }
    QString identity() const override { return encoder; }

private:
    std::vector<double> m_q;
};

}  // namespace

// cos(q, a*q + b*u) = a / sqrt(a^2 + b^2) for a unit vector u orthogonal to q.
class DocumentContextTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        q = {0.5, -0.5, 0.5, 0.5, 0.0, 0.0, 0.0, 0.0};
        u = {0.0, 0.0, 0.0, 0.0, 0.6, 0.8, 0.0, 0.0};
    }

    // A vector whose cosine with the question is `score` (-1...1), scaled by `length`.
    std::vector<double> withScore(double score, double length = 1.0) const
    {
        // The weight of u that keeps the vector at unit length before scaling: a score of 0.6
        // gives 0.8. The clamp keeps rounding from handing sqrt a negative number.
        const double other = std::sqrt(std::max(0.0, 1.0 - score * score));
        std::vector<double> v(q.size());
        for (std::size_t i = 0; i < q.size(); ++i)
            v[i] = length * (score * q[i] + other * u[i]);
        return v;
    }

    // A document whose vectors the test's encoder made (or `model`), saved so that its texts are
    // in the full-text index.
    MarlixDocument* document(Conversation* conversation, const QString& name, const std::vector<ChunkSpec>& chunks,
                             const QString& model = encoder)
    {
        MarlixDocument* d = addDocument(conversation, name, chunks);
        d->setEmbeddingModel(model);
        EXPECT_TRUE(context()->save());
        return d;
    }

    QString build(const QString& text, Conversation* conversation) { return DocumentContext::build(text, conversation, nullptr, &embeddings); }
    QList<DocumentChunk*> rank(const QString& text, const QList<DocumentChunk*>& candidates, int limit)
    {
        return DocumentContext::rankChunks(text, candidates, limit, &embeddings);
    }

    static QStringList texts(const QList<DocumentChunk*>& chunks)
    {
        QStringList result;
        for (const DocumentChunk* chunk : chunks)
            result.append(chunk->text());
        return result;
    }

    std::vector<double> q, u;
    EmbeddingService embeddings{[this] { return std::make_unique<FixedQuestionEmbedding>(q); }};
    EmbeddingService noEncoder{[] { return std::unique_ptr<SentenceEmbedding>(); }};
};

TEST_F(DocumentContextTest, CosineScoreAndItsZeroCases)
{
    // The length of 3 must cancel out. The tolerance covers rounding in q and u.
    EXPECT_NEAR(DocumentContext::cosineScore(q, withScore(0.7, 3.0)), 0.7, 1e-12);
    EXPECT_NEAR(DocumentContext::cosineScore(q, withScore(-0.4)), -0.4, 1e-12);
    const std::vector<double> a = {1.0, 2.0, 2.0};
    const std::vector<double> b = {2.0, 0.0, 1.0};
    // The dot product is 2 + 0 + 2 = 4, and the lengths are 3 for a and sqrt(5) for b.
    EXPECT_DOUBLE_EQ(DocumentContext::cosineScore(a, b), 4.0 / (std::sqrt(5.0) * 3.0));
    // Vectors of different lengths score 0 instead of being compared over their common part.
    EXPECT_EQ(DocumentContext::cosineScore(a, std::vector<double>{1.0, 2.0}), 0.0);
    EXPECT_EQ(DocumentContext::cosineScore(a, std::vector<double>{0.0, 0.0, 0.0}), 0.0);
    EXPECT_EQ(DocumentContext::cosineScore(std::vector<double>{}, std::vector<double>{}), 0.0);
    // Damaged stored bytes decoding to NaN or infinities score 0 rather than poisoning the sort.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(DocumentContext::cosineScore(a, std::vector<double>{nan, 1.0, 1.0}), 0.0);
    EXPECT_EQ(DocumentContext::cosineScore(a, std::vector<double>{inf, 1.0, 1.0}), 0.0);
}

TEST_F(DocumentContextTest, TheQueryHoldsTheQuestionsWordsQuoted)
{
    EXPECT_EQ(DocumentContext::matchExpression(question).toStdString(), "\"rockets\" OR \"reach\" OR \"orbit\" OR \"around\" OR \"earth\"");
    EXPECT_EQ(DocumentContext::matchExpression(QStringLiteral("Was the café's \"NEAR\" AND-OR Orbit* orbit 42?")).toStdString(),
              "\"café\" OR \"near\" OR \"orbit\" OR \"42\"")
        << "query syntax is quoted away, repeated words, stop words and single letters left out";
    EXPECT_EQ(DocumentContext::matchExpression(unembeddable), QString());
}

// Without a full-text match the cosine ranking alone decides: by score, ties in candidate order,
// no minimum; vectors of another length, or none, are not ranked.
TEST_F(DocumentContextTest, ByCosineAloneRankingIsByScoreThenCandidateOrder)
{
    Conversation* conversation = newConversation();
    MarlixDocument* d = document(conversation, "r.pdf",
                                 {
                                     {2, "negative", withScore(-0.5)},
                                     {3, "empty", {}},
                                     {4, "best", withScore(0.9)},
                                     {5, "other length", {1.0, 2.0, 3.0}},
                                     {6, "tie low index", withScore(0.3, 2.0)},
                                     {7, "tie high index", withScore(0.3)},
                                     {8, "zero vector", std::vector<double>(q.size(), 0.0)},
                                 });
    const QList<DocumentChunk*> candidates = d->chunks();
    EXPECT_EQ(texts(rank(question, candidates, 8)),
              QStringList({"best", "tie low index", "tie high index", "zero vector", "negative"}));
    EXPECT_EQ(texts(rank(question, candidates, 2)), QStringList({"best", "tie low index"}));
    EXPECT_TRUE(rank(question, candidates, 0).isEmpty());
    EXPECT_TRUE(rank(question, candidates, -1).isEmpty());
    EXPECT_TRUE(rank(question, {}, 8).isEmpty());
    EXPECT_TRUE(rank(unembeddable, candidates, 8).isEmpty());
}

// Score fusion: each method's scores scaled to [0, 1] over the candidates and added. A chunk that
// both rankings place high beats the ones only the cosine places first; a chunk with the question's
// words but the least similar vector still comes after every similar one that has them not. Without
// an encoder the full-text ranking alone chooses.
TEST_F(DocumentContextTest, BothRankingsAreFusedByTheirScores)
{
    Conversation* conversation = newConversation();
    MarlixDocument* d = document(conversation, "space.pdf",
                                 {
                                     {2, "the closest in meaning", withScore(0.9)},
                                     {3, "rockets reach orbit around the earth", withScore(0.6)},
                                     {4, "unrelated and far", withScore(0.8)},
                                     {5, "rockets", withScore(-0.5)},
                                     {6, "a passage of no interest", withScore(0.7)},
                                 });
    const QList<DocumentChunk*> candidates = d->chunks();
    // Cosine scaled: 2 1.0, 4 0.93, 6 0.86, 3 0.79, 5 0; BM25 scaled: 3 1, 5 below 0.86.
    EXPECT_EQ(texts(rank(question, candidates, 8)),
              QStringList({"rockets reach orbit around the earth", "the closest in meaning", "unrelated and far",
                           "a passage of no interest", "rockets"}));
    EXPECT_EQ(texts(DocumentContext::rankChunks(question, candidates, 8, &noEncoder)),
              QStringList({"rockets reach orbit around the earth", "rockets"}));
    // Reciprocal rank fusion, which the retrieval benchmark compares: 3 = 1/64 + 1/61, then
    // 5 = 1/65 + 1/62, then 2 = 1/61, 4 and 6.
    const QList<DocumentChunk*> byRank = DocumentContext::rankChunks(
        DocumentContext::prepare(question, embeddings), candidates, 8,
        DocumentContext::Fusion{DocumentContext::Fusion::Mode::reciprocalRank, 60, 1, 1});
    EXPECT_EQ(texts(byRank), QStringList({"rockets reach orbit around the earth", "rockets", "the closest in meaning",
                                          "unrelated and far", "a passage of no interest"}));
}

// Vectors another encoder made are never compared with the question's: such a document takes
// part through its words only, until its chunks are embedded again.
TEST_F(DocumentContextTest, ADocumentOfAnotherEncoderIsRankedByItsWordsOnly)
{
    Conversation* conversation = newConversation();
    std::vector<ChunkSpec> chunks;
    for (int index = 0; index < 13; ++index)
        chunks.push_back({index, QStringLiteral("c%1").arg(index), withScore(0.9)});
    chunks[7].text = QStringLiteral("the earth seen from orbit");
    document(conversation, "older.pdf", chunks, QString());
    EXPECT_EQ(build(question, conversation), instruction + "DOCUMENT: older.pdf\n\nc0\n\nc1\n\nthe earth seen from orbit");
}

// A document being imported is not saved yet: its words are not in the index, its vectors rank.
TEST_F(DocumentContextTest, UnsavedChunksAreRankedByCosineOnly)
{
    Conversation* conversation = newConversation();
    MarlixDocument* d = addDocument(conversation, "new.pdf",
                                    {{0, "rockets", withScore(-0.9)}, {1, "orbit", withScore(0.5)},
                                     {2, "rockets orbit earth", withScore(0.1)}, {3, "c3", withScore(0.6)}});
    d->setEmbeddingModel(encoder);
    EXPECT_EQ(texts(rank(question, d->chunks(), 8)), QStringList({"c3", "orbit", "rockets orbit earth", "rockets"}));
    EXPECT_TRUE(DocumentContext::rankChunks(question, d->chunks(), 8, &noEncoder).isEmpty());
}

TEST_F(DocumentContextTest, OneOrTwoChunksNeedNoRanking)
{
    Conversation* conversation = newConversation();
    document(conversation, "one.pdf", {{4, "only chunk", {}}});
    document(conversation, "two.pdf", {{9, "second", {}}, {1, "first", {}}});
    const QString expected =
        instruction + "DOCUMENT: one.pdf\n\nonly chunk" + "\n\n---\n\n" + "DOCUMENT: two.pdf\n\nfirst\n\nsecond";
    EXPECT_EQ(build(question, conversation), expected);
    EXPECT_EQ(build(unembeddable, conversation), expected);
}

TEST_F(DocumentContextTest, UpToTenRankedChunksAllComeInIndexOrder)
{
    Conversation* conversation = newConversation();
    // Created out of index order, with gaps, and with negative and zero scores.
    document(conversation, "paper.pdf",
             {{12, "c12", withScore(-0.9)},
              {3, "c3", withScore(0.1)},
              {0, "c0", withScore(0.2)},
              {7, "c7", std::vector<double>(q.size(), 0.0)},
              {5, "c5", withScore(0.8)}});
    EXPECT_EQ(build(question, conversation), instruction + "DOCUMENT: paper.pdf\n\nc0\n\nc3\n\nc5\n\nc7\n\nc12");
    // With neither a question vector nor a word to look for, only the two lowest-index chunks.
    EXPECT_EQ(build(unembeddable, conversation), instruction + "DOCUMENT: paper.pdf\n\nc0\n\nc3");
}

TEST_F(DocumentContextTest, MoreThanTenChunksGiveOpeningsAndEightBest)
{
    Conversation* conversation = newConversation();
    // Indexes 0..14 without 6; the openings (0, 1) score lowest of all.
    const double scores[] = {-1.0, -1.0, 0.5, 0.1, 0.9, -0.2, 0, 0.4, 0.0, 0.3, 0.35, 0.7, 0.05, 0.6, 0.2};
    std::vector<ChunkSpec> chunks;
    for (int index = 14; index >= 0; --index) {
        if (index == 6)
            continue;
        chunks.push_back({index, QStringLiteral("c%1").arg(index), withScore(scores[index])});
    }
    document(conversation, "long.pdf", chunks);
    // Best eight of the others: 4 (0.9), 11, 13, 2, 7, 10, 9, then 14 (0.2).
    EXPECT_EQ(build(question, conversation),
              instruction + "DOCUMENT: long.pdf\n\nc0\n\nc1\n\nc2\n\nc4\n\nc7\n\nc9\n\nc10\n\nc11\n\nc13\n\nc14");
}

TEST_F(DocumentContextTest, DocumentsWithoutChunksGiveNoBlockOrSeparator)
{
    Conversation* conversation = newConversation();
    document(conversation, "empty-first.pdf", {});
    document(conversation, "a.pdf", {{0, "a0", {}}});
    document(conversation, "empty-middle.pdf", {});
    document(conversation, "b.pdf", {{0, "b0", {}}});
    EXPECT_EQ(build(question, conversation), instruction + "DOCUMENT: a.pdf\n\na0\n\n---\n\nDOCUMENT: b.pdf\n\nb0");

    Conversation* onlyEmpty = newConversation();
    document(onlyEmpty, "x.pdf", {});
    EXPECT_EQ(build(question, onlyEmpty), instruction);
    EXPECT_EQ(build(question, newConversation()), QString());
}
