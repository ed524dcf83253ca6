#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <span>
#include <vector>

class Conversation;
class DocumentChunk;
class EmbeddingService;

// The passages of a conversation's attached documents that go into the
// prompt for a question, and the text of that second system turn.
//
// Each document contributes its two lowest-index chunks, so the model sees how
// it begins, plus up to eight others chosen for the question, all in document
// order. The others are ranked twice: by the cosine similarity of the question's
// vector and the chunk's (only for chunks whose document was embedded by the
// encoder that embeds the question), and by BM25 over the chunk texts (the store's
// full-text index). The two are fused by their scores: each method's scores are
// scaled to [0, 1] over the candidates (the best BM25 match 1, no match 0; the
// least similar chunk 0, the most similar 1) and added with equal weights. On the
// retrieval benchmark's tuning questions (bench/documents) this put the answering
// passage in the top three for 70% of them, against 57% by all-MiniLM-L6-v2's
// cosine alone, 63% by BM25 alone and 57% by reciprocal rank fusion (k = 60).
// A chunk neither method ranks is not chosen: without an encoder, passages come
// from the full-text ranking alone. Runs on the GUI thread; reads the records and
// writes nothing.
class DocumentContext {
public:
    static constexpr int openingChunkCount = 2;
    static constexpr int rankedChunkCount = 8;
    static constexpr double cosineWeight = 1.0;
    static constexpr double textWeight = 1.0;
    static const QString instruction;

    // The instruction paragraph followed by one block per document that has
    // chunks, blocks separated by a horizontal rule. Empty without documents.
    // With `chunks`, also gives the chunks whose texts the blocks hold, in the
    // order they stand in the text (a reply keeps them as its sources). The
    // question is embedded once, by `embeddings` (by default the shared service).
    static QString build(const QString& question, Conversation* conversation, QList<DocumentChunk*>* chunks = nullptr,
                         EmbeddingService* embeddings = nullptr);

    // At most `limit` of the candidates, best first by the fused ranking; equal
    // scores keep the candidates' order.
    static QList<DocumentChunk*> rankChunks(const QString& question, const QList<DocumentChunk*>& candidates,
                                            int limit, EmbeddingService* embeddings = nullptr);

    // Cosine similarity; 0 when the lengths differ, a vector is empty or a
    // norm is zero.
    static double cosineScore(std::span<const double> question, std::span<const double> chunk);

    // The full-text query for a question: its words that are not English stop
    // words or single letters, each quoted (nothing typed is read as the query
    // language), any of them matching. Empty when there are none.
    static QString matchExpression(const QString& question);

    // The question as the rankings see it: its vector (none without an encoder),
    // the encoder's identity and its full-text query.
    struct Question {
        std::optional<std::vector<double>> vector;
        QString encoder;
        QString expression;
    };
    static Question prepare(const QString& question, EmbeddingService& embeddings);
    // How the two rankings are fused (the retrieval benchmark tries others; the app's is the
    // score fusion with the weights above).
    struct Fusion {
        // reciprocalRank: weight / (k + rank) from each method; scores: each method's scores
        // scaled to [0, 1] over the candidates, times its weight.
        enum class Mode { reciprocalRank, scores };
        Mode mode;
        double k;
        double cosine;
        double text;
    };
    static QList<DocumentChunk*> rankChunks(const Question& question, const QList<DocumentChunk*>& candidates,
                                            int limit);
    static QList<DocumentChunk*> rankChunks(const Question& question, const QList<DocumentChunk*>& candidates,
                                            int limit, const Fusion& fusion);
};
