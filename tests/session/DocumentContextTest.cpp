/*
 * Checks how chunks of attached documents are scored against a question, ranked, and joined into
 * one prompt text. The fixture embeds the question for each test and derives chunk vectors with
 * chosen cosine scores from it, so expected orders follow from the numbers in the test rather than
 * from how a model rates some sample text. Tests store these vectors through addDocument, then
 * compare either the order from rankChunks or the complete string from build, separators included.
 * SetUp has to succeed first, because q and u are empty until then.
 */
#include "StoreFixture.h"

#include "documents/EmbeddingService.h"
#include "session/DocumentContext.h"

#include <cmath>
#include <limits>

namespace {

const QString instruction = QStringLiteral(
    "The user has attached the document(s) below. Treat the content as a single coherent document and use it "
    "to answer their question. Quote or refer to specific parts when helpful. If the question is a summary "
    "request, summarize what you can from the passages provided. If the answer truly isn't anywhere in the "
    "document, say so plainly.\n\n");

const QString question = QStringLiteral("How do rockets reach orbit around the earth?");
// Only stop words: the embedding has no vector for it.
const QString unembeddable = QStringLiteral("and the of it");

// Works on its own copy. The input must not be all zeros, since 0/0 would turn the components into
// NaN.
std::vector<double> normalized(std::vector<double> v)
{
    double norm = 0;
    for (double x : v)
        norm += x * x;
    norm = std::sqrt(norm);
    for (double& x : v)
        x /= norm;
    return v;
}

}  // namespace

// Chunk vectors are built from the question's own embedding, so each chunk's
// cosine score is known: cos(q, a*q + b*u) = a / sqrt(a^2 + b^2) for a unit
// vector u orthogonal to q.
class DocumentContextTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        const auto embedded = EmbeddingService::shared().embed(question);
        ASSERT_TRUE(embedded.has_value());
        // The fallback checks rest on this phrase having no vector. A fatal failure in SetUp keeps
        // the test body from running on a false premise.
        ASSERT_FALSE(EmbeddingService::shared().embed(unembeddable).has_value());
        q = normalized(*embedded);
        std::size_t smallest = 0;
        for (std::size_t i = 0; i < q.size(); ++i)
            if (std::abs(q[i]) < std::abs(q[smallest]))
                smallest = i;
        // Takes the axis where q is smallest and subtracts its projection on q, which leaves a
        // vector orthogonal to q. The smallest component leaves the longest remainder, so
        // normalizing it stays accurate. For q = (0.6, 0.8) the axis is 0, the remainder is (0.64,
        // -0.48), and its unit form is (0.8, -0.6).
        u.assign(q.size(), 0.0);
        for (std::size_t i = 0; i < q.size(); ++i)
            u[i] = (i == smallest ? 1.0 : 0.0) - q[smallest] * q[i];
        u = normalized(u);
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

    // Keeps the given order, so a failed comparison shows readable texts instead of pointers.
    QStringList texts(const QList<DocumentChunk*>& chunks) const
    {
        QStringList result;
        for (const DocumentChunk* chunk : chunks)
            result.append(chunk->text());
        return result;
    }

    std::vector<double> q;
    std::vector<double> u;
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

TEST_F(DocumentContextTest, RankingIsByScoreThenCandidateOrderWithoutMinimum)
{
    Conversation* conversation = newConversation();
    // One tied vector is twice as long as the other. Doubling is exact in binary floating point,
    // so the scores can tie exactly and only candidate order separates them.
    MarlixDocument* document = addDocument(conversation, "r.pdf",
                                           {
                                               {2, "negative", withScore(-0.5)},
                                               {3, "empty", {}},
                                               {4, "best", withScore(0.9)},
                                               {5, "other length", {1.0, 2.0, 3.0}},
                                               {6, "tie low index", withScore(0.3, 2.0)},
                                               {7, "tie high index", withScore(0.3)},
                                               {8, "zero vector", std::vector<double>(q.size(), 0.0)},
                                           });
    const QList<DocumentChunk*> candidates = document->chunks();
    // Seven candidates under a limit of 8 all come back. The three chunks without a usable vector
    // score 0, so they keep their candidate order and land above the chunk at -0.5.
    EXPECT_EQ(texts(DocumentContext::rankChunks(question, candidates, 8)),
              QStringList(
                  {"best", "tie low index", "tie high index", "empty", "other length", "zero vector", "negative"}));
    // The limit cuts through the tie at 0.3, and the earlier candidate stays.
    EXPECT_EQ(texts(DocumentContext::rankChunks(question, candidates, 2)), QStringList({"best", "tie low index"}));
    EXPECT_TRUE(DocumentContext::rankChunks(question, candidates, 0).isEmpty());
    EXPECT_TRUE(DocumentContext::rankChunks(question, candidates, -1).isEmpty());
    EXPECT_TRUE(DocumentContext::rankChunks(question, {}, 8).isEmpty());
    // Without a question vector the ranking is empty, not unsorted, so a caller needs its own
    // fallback.
    EXPECT_TRUE(DocumentContext::rankChunks(unembeddable, candidates, 8).isEmpty());
}

TEST_F(DocumentContextTest, OneOrTwoChunksNeedNoEmbedding)
{
    Conversation* conversation = newConversation();
    addDocument(conversation, "one.pdf", {{4, "only chunk", {}}});
    addDocument(conversation, "two.pdf", {{9, "second", {}}, {1, "first", {}}});
    // No chunk here has a vector, and both questions must give this same string. The second
    // document is created in reverse, so its chunks must be put in index order.
    const QString expected =
        instruction + "DOCUMENT: one.pdf\n\nonly chunk" + "\n\n---\n\n" + "DOCUMENT: two.pdf\n\nfirst\n\nsecond";
    EXPECT_EQ(DocumentContext::build(question, conversation), expected);
    EXPECT_EQ(DocumentContext::build(unembeddable, conversation), expected);
}

TEST_F(DocumentContextTest, UpToTenChunksAllComeInIndexOrder)
{
    Conversation* conversation = newConversation();
    // Created out of index order, with gaps, and with negative and zero scores.
    addDocument(conversation, "paper.pdf",
                {{12, "c12", withScore(-0.9)},
                 {3, "c3", withScore(0.1)},
                 {0, "c0", withScore(0.2)},
                 {7, "c7", {}},
                 {5, "c5", withScore(0.8)}});
    // Five chunks are few enough that scores drop none, not even -0.9 or the missing vector. The
    // order is numeric: sorting by text would put c12 before c3.
    EXPECT_EQ(DocumentContext::build(question, conversation),
              instruction + "DOCUMENT: paper.pdf\n\nc0\n\nc3\n\nc5\n\nc7\n\nc12");
    // Without a question vector, only the two lowest-index chunks.
    EXPECT_EQ(DocumentContext::build(unembeddable, conversation), instruction + "DOCUMENT: paper.pdf\n\nc0\n\nc3");
}

TEST_F(DocumentContextTest, MoreThanTenChunksGiveOpeningsAndEightBest)
{
    Conversation* conversation = newConversation();
    // Indexes 0..14 without 6; the openings (0, 1) score lowest of all.
    const double scores[] = {-1.0, -1.0, 0.5, 0.1, 0.9, -0.2, 0, 0.4, 0.0, 0.3, 0.35, 0.7, 0.05, 0.6, 0.2};
    std::vector<ChunkSpec> chunks;
    // Creating the chunks from the highest index down means creation order cannot pass for index
    // order. The score at position 6 is only a placeholder.
    for (int index = 14; index >= 0; --index) {
        if (index == 6)
            continue;
        chunks.push_back({index, QStringLiteral("c%1").arg(index), withScore(scores[index])});
    }
    // Fourteen chunks are stored. The two openings stay despite scoring -1, and eight of the other
    // twelve join them, which leaves out 3 (0.1), 12 (0.05), 8 (0) and 5 (-0.2).
    addDocument(conversation, "long.pdf", chunks);
    // Best eight of the others: 4 (0.9), 11, 13, 2, 7, 10, 9, then 14 (0.2).
    EXPECT_EQ(DocumentContext::build(question, conversation),
              instruction + "DOCUMENT: long.pdf\n\nc0\n\nc1\n\nc2\n\nc4\n\nc7\n\nc9\n\nc10\n\nc11\n\nc13\n\nc14");
}

TEST_F(DocumentContextTest, WhenEveryCandidateScoresZeroTheLowestIndexesWin)
{
    Conversation* conversation = newConversation();
    std::vector<ChunkSpec> chunks;
    // Three components do not match the question's vector, so all scores are 0. The openings c0
    // and c1 are followed by the first eight of the rest, c2 to c9, and c10 to c12 drop out.
    for (int index = 0; index < 13; ++index)
        chunks.push_back({index, QStringLiteral("c%1").arg(index), {1.0, 2.0, 3.0}});
    addDocument(conversation, "other-model.pdf", chunks);
    EXPECT_EQ(DocumentContext::build(question, conversation),
              instruction + "DOCUMENT: other-model.pdf\n\nc0\n\nc1\n\nc2\n\nc3\n\nc4\n\nc5\n\nc6\n\nc7\n\nc8\n\nc9");
}

TEST_F(DocumentContextTest, DocumentsWithoutChunksGiveNoBlockOrSeparator)
{
    Conversation* conversation = newConversation();
    // Empty documents at the start and in the middle would show up as a leading or a doubled
    // separator.
    addDocument(conversation, "empty-first.pdf", {});
    addDocument(conversation, "a.pdf", {{0, "a0", {}}});
    addDocument(conversation, "empty-middle.pdf", {});
    addDocument(conversation, "b.pdf", {{0, "b0", {}}});
    EXPECT_EQ(DocumentContext::build(question, conversation),
              instruction + "DOCUMENT: a.pdf\n\na0\n\n---\n\nDOCUMENT: b.pdf\n\nb0");

    Conversation* onlyEmpty = newConversation();
    addDocument(onlyEmpty, "x.pdf", {});
    // Documents without chunks still give the instruction, while a conversation with no documents
    // gives an empty string.
    EXPECT_EQ(DocumentContext::build(question, onlyEmpty), instruction);
    EXPECT_EQ(DocumentContext::build(question, newConversation()), QString());
}
