/*
 * Builds the system-turn text that carries passages of the attached documents into a prompt. A
 * document's opening chunks go in regardless of the question, the remaining ones pass through a
 * ranking that fuses vector similarity with full-text scores, and the chosen chunks return to
 * document order before their texts are joined. The question is reduced at most once per build to
 * a vector, an encoder identity and a match expression, and the ranking reads only that prepared
 * form. Inside the ranking, parallel arrays share the candidate's position as index, and a rank of
 * 0 means that the method did not rank the chunk.
 */
#include "session/DocumentContext.h"

#include "documents/EmbeddingService.h"
#include "documents/EnglishStopWords.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>

// Ends with a blank line because build appends the first block directly, with no separator of its
// own.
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

QString documentBlock(const DocumentContext::Question& question, const MarlixDocument* document,
                      QList<DocumentChunk*>* chunks)
{
    // Sorting works on a local list, so the document's own order of chunks stays as it is.
    QList<DocumentChunk*> sorted = document->chunks();
    if (sorted.isEmpty())
        return {};
    std::stable_sort(sorted.begin(), sorted.end(), byIndex);

    // The minimum keeps first() and sliced() within the list when a document has a single chunk.
    // With 12 chunks, 2 are openings, 10 are candidates and at most 8 of those are ranked in, so
    // the block holds up to 10.
    const qsizetype openingCount = std::min<qsizetype>(DocumentContext::openingChunkCount, sorted.size());
    QList<DocumentChunk*> selected = sorted.first(openingCount);
    // Indexes within a document are distinct, so the openings are exactly the first entries.
    const QList<DocumentChunk*> candidates = sorted.sliced(openingCount);
    selected += DocumentContext::rankChunks(question, candidates, DocumentContext::rankedChunkCount);
    // Ranked chunks arrive best first, so they need sorting again: indexes 0, 1, 7, 3 become 0, 1,
    // 3, 7.
    std::stable_sort(selected.begin(), selected.end(), byIndex);

    // Appends rather than assigns, so over several documents the list grows in the same order as
    // the blocks.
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

DocumentContext::Question DocumentContext::prepare(const QString& question, EmbeddingService& embeddings)
{
    Question prepared;
    prepared.vector = embeddings.embedQuery(question);
    // The encoder is named only together with a vector; the cosine ranking compares it with the
    // model recorded for each document.
    if (prepared.vector)
        prepared.encoder = embeddings.identity();
    prepared.expression = matchExpression(question);
    return prepared;
}

QString DocumentContext::build(const QString& question, Conversation* conversation, QList<DocumentChunk*>* chunks,
                               EmbeddingService* embeddings)
{
    const QList<MarlixDocument*> documents = conversation->documents();
    if (documents.isEmpty())
        return {};
    std::optional<Question> prepared;  // embedded only when some document has more than its openings
    QStringList blocks;
    for (const MarlixDocument* document : documents) {
        // The first document with more than two chunks triggers the embedding, and later ones
        // reuse the result.
        if (!prepared && document->chunks().size() > openingChunkCount)
            prepared = prepare(question, embeddings ? *embeddings : EmbeddingService::shared());
        // An empty Question is enough for a short document: it has no candidates, and the ranking
        // returns before looking at the question.
        QString block = documentBlock(prepared.value_or(Question{}), document, chunks);
        if (!block.isEmpty())
            blocks.append(block);
    }
    return instruction + blocks.join(QStringLiteral("\n\n---\n\n"));
}

QList<DocumentChunk*> DocumentContext::rankChunks(const QString& question, const QList<DocumentChunk*>& candidates,
                                                  int limit, EmbeddingService* embeddings)
{
    // Tested here as well as in the overload below, so that no question is embedded when there is
    // nothing to choose.
    if (limit <= 0 || candidates.isEmpty())
        return {};
    return rankChunks(prepare(question, embeddings ? *embeddings : EmbeddingService::shared()), candidates, limit);
}

QList<DocumentChunk*> DocumentContext::rankChunks(const Question& question, const QList<DocumentChunk*>& candidates,
                                                  int limit)
{
    // The 0.0 is k, which the score fusion does not read.
    return rankChunks(question, candidates, limit, Fusion{Fusion::Mode::scores, 0.0, cosineWeight, textWeight});
}

QList<DocumentChunk*> DocumentContext::rankChunks(const Question& question, const QList<DocumentChunk*>& candidates,
                                                  int limit, const Fusion& fusion)
{
    if (limit <= 0 || candidates.isEmpty())
        return {};
    const std::size_t n = static_cast<std::size_t>(candidates.size());
    // Each method's rank (from 1; 0: not ranked) and score of every candidate.
    std::vector<int> cosineRank(n, 0), textRank(n, 0);
    std::vector<double> cosine(n, 0.0), text(n, 0.0);

    // By cosine: the candidates whose vectors the question's encoder made.
    if (question.vector) {
        std::vector<std::size_t> scored;
        for (std::size_t i = 0; i < n; ++i) {
            const MarlixDocument* document = candidates[qsizetype(i)]->document();
            // Vectors from different encoders are not comparable. A skipped chunk keeps rank 0 and
            // can still be chosen through its text.
            if (!document || document->embeddingModel() != question.encoder)
                continue;
            const std::vector<double> vector = decodeEmbedding(candidates[qsizetype(i)]->embeddingData());
            // Without this test a vector of another length would score 0 in cosineScore and yet
            // receive a rank.
            if (vector.size() != question.vector->size())
                continue;
            cosine[i] = cosineScore(*question.vector, vector);
            scored.push_back(i);
        }
        // Positions are sorted instead of chunks, so ranks can be written back by position:
        // cosines 0.2, 0.9, 0.5 give ranks 3, 1, 2.
        std::stable_sort(scored.begin(), scored.end(), [&](std::size_t a, std::size_t b) { return cosine[a] > cosine[b]; });
        for (std::size_t r = 0; r < scored.size(); ++r)
            cosineRank[scored[r]] = int(r + 1);
    }

    // By BM25 over the saved chunk texts, document by document.
    if (!question.expression.isEmpty()) {
        // The store answers with chunk ids; this map leads from an id back to the candidate's
        // position in the arrays.
        QHash<QUuid, std::size_t> position;
        QList<const MarlixDocument*> documents;
        for (std::size_t i = 0; i < n; ++i) {
            position.insert(candidates[qsizetype(i)]->id(), i);
            const MarlixDocument* document = candidates[qsizetype(i)]->document();
            if (document && !documents.contains(document))
                documents.append(document);
        }
        // Counts on from one document to the next, and only for ids found among the candidates: if
        // the store lists an opening chunk first, the second id gets rank 1.
        int rank = 0;
        for (const MarlixDocument* document : std::as_const(documents)) {
            const StoreContext* context = document->context();
            if (!context)
                continue;
            QList<double> scores;
            const QList<QUuid> ranked = context->rankChunksByText(document, question.expression, &scores);
            for (qsizetype r = 0; r < ranked.size(); ++r) {
                const auto at = position.constFind(ranked[r]);
                if (at == position.constEnd())
                    continue;  // an opening chunk, or not among the candidates
                textRank[*at] = ++rank;
                text[*at] = scores[r];
            }
        }
    }

    std::vector<double> fused(n, 0.0);
    // With k = 60 and both weights 1, a chunk ranked 1st by cosine and 3rd by text gets 1/61 +
    // 1/63, about 0.032. The test for rank 0 keeps an unranked chunk from scoring as though it
    // stood ahead of the first.
    if (fusion.mode == Fusion::Mode::reciprocalRank) {
        for (std::size_t i = 0; i < n; ++i)
            fused[i] = (cosineRank[i] ? fusion.cosine / (fusion.k + cosineRank[i]) : 0.0) +
                (textRank[i] ? fusion.text / (fusion.k + textRank[i]) : 0.0);
    } else {
        // Each method's scores scaled to [0, 1] over the candidates it ranks (a chunk without a
        // match has BM25 score 0), then added with their weights.
        double low = INFINITY, high = -INFINITY, best = 0.0;
        // The cosine range covers only chunks that have a cosine rank, since the 0.0 stored for
        // the others is a filler and would distort it.
        for (std::size_t i = 0; i < n; ++i) {
            if (cosineRank[i]) {
                low = std::min(low, cosine[i]);
                high = std::max(high, cosine[i]);
            }
            best = std::max(best, text[i]);
        }
        // With weights 1, cosines 0.2, 0.5, 0.8 and text scores 0, 4, 1 give 0, 0.5 + 1 = 1.5 and
        // 1 + 0.25 = 1.25, so the second chunk wins. When all cosines are equal the range is zero,
        // and each ranked chunk takes the full cosine weight instead of dividing by it.
        for (std::size_t i = 0; i < n; ++i)
            fused[i] = (cosineRank[i] ? fusion.cosine * (high > low ? (cosine[i] - low) / (high - low) : 1.0) : 0.0) +
                (textRank[i] && best > 0 ? fusion.text * text[i] / best : 0.0);
    }

    std::vector<std::size_t> order;
    // Selection goes by rank, not by fused score: the least similar chunk may have a fused score
    // of 0 and still fill a free place.
    for (std::size_t i = 0; i < n; ++i)
        if (cosineRank[i] || textRank[i])
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return fused[a] > fused[b]; });
    QList<DocumentChunk*> chosen;
    for (std::size_t i = 0; i < order.size() && chosen.size() < limit; ++i)
        chosen.append(candidates[qsizetype(order[i])]);
    return chosen;
}

double DocumentContext::cosineScore(std::span<const double> question, std::span<const double> chunk)
{
    if (question.size() != chunk.size() || question.empty())
        return 0.0;
    double dot = 0.0;
    double questionNorm = 0.0;
    double chunkNorm = 0.0;
    for (std::size_t i = 0; i < question.size(); ++i) {
        dot += question[i] * chunk[i];
        questionNorm += question[i] * question[i];
        chunkNorm += chunk[i] * chunk[i];
    }
    // Two separate roots keep the product in range where multiplying the squared norms first could
    // overflow or underflow.
    const double denominator = std::sqrt(chunkNorm) * std::sqrt(questionNorm);
    // Written as a negation so that a NaN denominator is caught too; a plain "<= 0.0" test would
    // let it through.
    if (!(denominator > 0.0))
        return 0.0;
    // A stored vector holding NaN or infinities (damaged bytes) scores 0, so the
    // ranking stays a strict order.
    const double score = dot / denominator;
    return std::isnan(score) ? 0.0 : score;
}

QString DocumentContext::matchExpression(const QString& question)
{
    // Runs of letters, digits and marks, as the full-text index splits text.
    QStringList terms;
    QSet<QString> seen;
    QString word;
    // The added space ends the last word, which would otherwise never reach the code that stores
    // it.
    for (const QChar c : question + QLatin1Char(' ')) {
        if (c.isLetterOrNumber() || c.isMark()) {
            word += c.toLower();
            continue;
        }
        // A letter alone (the s of "café's") says nothing either.
        const bool letter = word.size() == 1 && word[0].isLetter();
        // A word holds only letters, digits and marks, so it cannot contain a quote that would
        // close the quoted term early. Single digits are kept and repeats dropped: "Clause 7,
        // clause 9" gives "clause" OR "7" OR "9".
        if (!word.isEmpty() && !letter && !isEnglishStopWord(word.toStdString()) && !seen.contains(word)) {
            seen.insert(word);
            terms.append(QLatin1Char('"') + word + QLatin1Char('"'));
        }
        word.clear();
    }
    return terms.join(QStringLiteral(" OR "));
}
