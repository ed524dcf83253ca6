/*
 * Builds the document part of a prompt. build asks documentBlock for the text of each attached
 * document; documentBlock takes the opening chunks, lets rankChunks choose among the rest by
 * cosineScore, and restores document order. When the question cannot be embedded, ranking yields
 * nothing and the openings still go in.
 */
#include "session/DocumentContext.h"

#include "documents/EmbeddingService.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"

#include <algorithm>
#include <cmath>

const QString DocumentContext::instruction = QStringLiteral(
    "The user has attached the document(s) below. Treat the content as a single coherent document and use it "
    "to answer their question. Quote or refer to specific parts when helpful. If the question is a summary "
    "request, summarize what you can from the passages provided. If the answer truly isn't anywhere in the "
    "document, say so plainly.\n\n");

namespace {

bool byIndex(const DocumentChunk* a, const DocumentChunk* b)
{
    return a->index() < b->index();
}

// Appends to `chunks` rather than replacing it, so the list grows across documents in the order of
// their blocks. With 12 chunks, the first 2 are taken, 8 of the other 10 are ranked in, and 10 are
// returned in index order.
QString documentBlock(const QString& question, const MarlixDocument* document, QList<DocumentChunk*>* chunks)
{
    QList<DocumentChunk*> sorted = document->chunks();
    if (sorted.isEmpty())
        return {};
    std::stable_sort(sorted.begin(), sorted.end(), byIndex);

    // A document with a single chunk gives one opening and no candidates.
    const qsizetype openingCount = std::min<qsizetype>(DocumentContext::openingChunkCount, sorted.size());
    QList<DocumentChunk*> selected = sorted.first(openingCount);
    // Indexes within a document are distinct, so the openings are exactly the first entries.
    const QList<DocumentChunk*> candidates = sorted.sliced(openingCount);
    selected += DocumentContext::rankChunks(question, candidates, DocumentContext::rankedChunkCount);
    // Ranking returns the best match first; sorting again lets the passages read in document
    // order.
    std::stable_sort(selected.begin(), selected.end(), byIndex);

    if (chunks)
        *chunks += selected;
    QStringList texts;
    texts.reserve(selected.size());
    for (const DocumentChunk* chunk : std::as_const(selected))
        texts.append(chunk->text());
    return QStringLiteral("DOCUMENT: ") + document->fileName() + QStringLiteral("\n\n") +
        texts.join(QStringLiteral("\n\n"));
}

}  // namespace

QString DocumentContext::build(const QString& question, Conversation* conversation, QList<DocumentChunk*>* chunks)
{
    const QList<MarlixDocument*> documents = conversation->documents();
    if (documents.isEmpty())
        return {};
    QStringList blocks;
    for (const MarlixDocument* document : documents) {
        QString block = documentBlock(question, document, chunks);
        // Skipping empty blocks keeps a document without chunks from leaving a stray separator.
        if (!block.isEmpty())
            blocks.append(block);
    }
    return instruction + blocks.join(QStringLiteral("\n\n---\n\n"));
}

QList<DocumentChunk*> DocumentContext::rankChunks(const QString& question, const QList<DocumentChunk*>& candidates,
                                                  int limit)
{
    if (limit <= 0 || candidates.isEmpty())
        return {};
    // Embedded once per call, before the loop, and compared with all the candidates.
    const std::optional<std::vector<double>> questionVector = EmbeddingService::shared().embed(question);
    if (!questionVector)
        return {};

    struct Scored {
        DocumentChunk* chunk;
        double score;
    };
    std::vector<Scored> scored;
    scored.reserve(candidates.size());
    for (DocumentChunk* chunk : candidates) {
        const std::vector<double> vector = decodeEmbedding(chunk->embeddingData());
        scored.push_back({chunk, cosineScore(*questionVector, vector)});
    }
    // The stable sort keeps candidates with equal scores in their given order, so the same scores
    // select the same chunks.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

    QList<DocumentChunk*> ranked;
    const std::size_t count = std::min<std::size_t>(scored.size(), static_cast<std::size_t>(limit));
    ranked.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i)
        ranked.append(scored[i].chunk);
    return ranked;
}

double DocumentContext::cosineScore(std::span<const double> question, std::span<const double> chunk)
{
    // The loop indexes both vectors by the question's length, so a shorter chunk vector would be
    // read past its end. A mismatch scores 0 and the chunk stays eligible.
    if (question.size() != chunk.size() || question.empty())
        return 0.0;
    double dot = 0.0;
    double questionNorm = 0.0;
    double chunkNorm = 0.0;
    // One pass gathers the dot product and both squared norms: (1, 0) and (1, 1) give 1, 1 and 2,
    // so the score is 1 / √2, about 0.71.
    for (std::size_t i = 0; i < question.size(); ++i) {
        dot += question[i] * chunk[i];
        questionNorm += question[i] * question[i];
        chunkNorm += chunk[i] * chunk[i];
    }
    const double denominator = std::sqrt(chunkNorm) * std::sqrt(questionNorm);
    // Written as a negated comparison so that a NaN denominator also ends here, as it would pass a
    // test for <= 0.
    if (!(denominator > 0.0))
        return 0.0;
    // A stored vector holding NaN or infinities (damaged bytes) scores 0, so the
    // ranking stays a strict order.
    const double score = dot / denominator;
    // An infinite component can get past the test above, and infinity divided by infinity is NaN.
    return std::isnan(score) ? 0.0 : score;
}
