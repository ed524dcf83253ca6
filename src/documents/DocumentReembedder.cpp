/*
 * Renews stored passage vectors made by an encoder other than the current one. `run` asks for the
 * encoder's identity, picks the first document that has chunks and a different model name, hands
 * it to `reembed` and looks again until none is left. `reembed` gathers the new vectors one chunk
 * at a time, resting between them, and applies them only once the set is complete. Both recheck
 * their QPointers after suspending, since the user can remove things meanwhile.
 */
#include "documents/DocumentReembedder.h"

#include "documents/EmbeddingService.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <vector>

DocumentReembedder::DocumentReembedder(QObject* parent)
    : DocumentReembedder(EmbeddingService::shared(), parent)
{ }

DocumentReembedder::DocumentReembedder(EmbeddingService& embeddings, QObject* parent)
    : QObject(parent)
    , m_embeddings(embeddings)
{ }

DocumentReembedder::~DocumentReembedder()
{
    *m_alive = false;
}

QCoro::Task<> DocumentReembedder::pause(int milliseconds)
{
    // The timer lives in the coroutine frame, so it stays valid through the wait while the event
    // loop keeps running.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    co_await timer;
}

QCoro::Task<> DocumentReembedder::run(StoreContext* context, Busy busy)
{
    // Stored before the running check, so a call made during a run hands its context and busy test
    // to the loop already going.
    m_context = context;
    m_busy = std::move(busy);
    if (m_running)
        co_return;
    m_running = true;
    QPointer<DocumentReembedder> self(this);
    EmbeddingService* embeddings = &m_embeddings;
    for (;;) {
        // The encoder is loaded off the GUI thread.
        QFuture<QString> loading =
            QtConcurrent::run(EmbeddingService::backgroundThreads(), [embeddings] { return embeddings->identity(); });
        const QString encoder = co_await loading;
        if (!self)
            co_return;
        if (encoder.isEmpty() || !m_context)
            break;
        // The search starts afresh each round, since conversations and documents may have changed
        // during the last one.
        QPointer<MarlixDocument> stale;
        for (Conversation* conversation : m_context->conversations()->conversations()) {
            for (MarlixDocument* document : conversation->documents())
                if (document->embeddingModel() != encoder && !document->chunks().isEmpty()) {
                    stale = document;
                    break;
                }
            if (stale)
                break;
        }
        if (!stale)
            break;
        QCoro::Task<bool> work = reembed(stale, encoder);
        const bool done = co_await work;
        if (!self)
            co_return;
        // When the document itself is gone, `stale` is null and the loop goes on to the next.
        if (!done && stale)
            break;  // the encoder failed on a chunk: leave the document as it is
    }
    m_running = false;
}

namespace {

// Gone, or removed from its conversation (and about to be).
bool removed(const QPointer<MarlixDocument>& document)
{
    return !document || !document->conversation();
}

}  // namespace

QCoro::Task<bool> DocumentReembedder::reembed(QPointer<MarlixDocument> document, QString encoder)
{
    QPointer<DocumentReembedder> self(this);
    QList<DocumentChunk*> chunks = document->chunks();
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const DocumentChunk* a, const DocumentChunk* b) { return a->index() < b->index(); });
    // The texts are copied out so that the embedding loop needs no chunk pointers across its
    // waits.
    QStringList texts;
    for (const DocumentChunk* chunk : std::as_const(chunks))
        texts.append(chunk->text());
    std::vector<std::vector<double>> vectors;
    EmbeddingService* embeddings = &m_embeddings;
    bool ok = true;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        while (m_busy && m_busy()) {
            // At least 50 ms between looks at the busy test: an `m_pauseMs` of 10 waits 50, one of
            // 200 waits 200.
            QCoro::Task<> wait = pause(std::max(m_pauseMs, 50));
            co_await wait;
            if (!self)
                co_return false;
        }
        // True tells `run` to look for the next document, not that vectors were written.
        if (removed(document))
            co_return true;
        document->setEmbeddingProgress(tr("Embedding chunk %1 of %2...").arg(i + 1).arg(texts.size()));
        QFuture<std::optional<std::vector<double>>> embedding =
            QtConcurrent::run(EmbeddingService::backgroundThreads(),
                              [embeddings, text = texts[i]] { return embeddings->embed(text); });
        std::optional<std::vector<double>> vector = co_await embedding;
        if (!self)
            co_return false;
        if (removed(document))
            co_return true;
        if (!vector) {
            ok = false;
            break;
        }
        vectors.push_back(std::move(*vector));
        QCoro::Task<> rest = pause(m_pauseMs);
        co_await rest;
        if (!self)
            co_return false;
    }
    if (removed(document))
        co_return true;
    document->setEmbeddingProgress(QString());
    // A failed embedding returns false, which ends the run; a changed chunk count returns true, so
    // `run` looks again.
    if (!ok || document->chunks().size() != chunks.size())
        co_return ok;  // chunks came or went meanwhile: the next look starts over
    for (qsizetype i = 0; i < chunks.size(); ++i)
        chunks[i]->setEmbedding(vectors[std::size_t(i)]);
    // Set only after the vectors: this name is what marks the document as current, so an earlier
    // exit leaves it to be found again.
    document->setEmbeddingModel(encoder);
    if (m_context)
        m_context->save();
    emit documentDone(document);
    co_return true;
}
