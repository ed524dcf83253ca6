/*
 * Turns a PDF into a stored document with embedded chunks, using coroutines on the GUI thread that
 * hand slow work to other threads. `importPDF` admits one import at a time and queues the rest.
 * `runImport` reads, splits, looks for an attached copy, then embeds and inserts chunk by chunk
 * before releasing the document for saving. Objects can vanish while it is suspended, so it tests
 * its QPointers after a `co_await` before touching what they point to. Errors go through `fail`,
 * which also ends the importing state.
 */
#include "documents/DocumentImporter.h"

#include "documents/EmbeddingService.h"
#include "documents/TextChunker.h"

#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QFileInfo>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace {

// Counted in words: neighbouring windows share 30, so each starts 170 words after the one before.
constexpr int chunkSize = 200;
constexpr int chunkOverlap = 30;

}  // namespace

// Suspends a queued import until the one before it has ended.
struct DocumentImporter::WaitForTurn {
    DocumentImporter* importer;
    // No readiness test is needed: `importPDF` awaits this only after finding `m_busy` set.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { importer->m_waiting.push_back(handle); }
    void await_resume() const noexcept { }
};

DocumentImporter::DocumentImporter(QObject* parent)
    : DocumentImporter(EmbeddingService::shared(), parent)
{ }

DocumentImporter::DocumentImporter(EmbeddingService& embeddings, QObject* parent)
    : QObject(parent)
    , m_embeddings(embeddings)
{ }

DocumentImporter::~DocumentImporter()
{
    *m_destroyed = true;
}

void DocumentImporter::setLastError(const QString& error)
{
    if (m_lastError == error)
        return;
    m_lastError = error;
    emit lastErrorChanged();
}

void DocumentImporter::setImporting(bool importing)
{
    if (m_isImporting == importing)
        return;
    m_isImporting = importing;
    emit isImportingChanged();
}

void DocumentImporter::setProgressLabel(const QString& label)
{
    if (m_progressLabel == label)
        return;
    m_progressLabel = label;
    emit progressLabelChanged();
}

void DocumentImporter::fail(const QString& fileName, const QString& error)
{
    setLastError(error);
    m_failures.append(QVariantMap{{QStringLiteral("fileName"), fileName}, {QStringLiteral("error"), error}});
    emit failuresChanged();
    setImporting(false);
}

void DocumentImporter::dismissFailure(int index)
{
    if (index < 0 || index >= m_failures.size())
        return;
    m_failures.removeAt(index);
    emit failuresChanged();
}

QString DocumentImporter::failureText(PdfFailure failure)
{
    switch (failure) {
    case PdfFailure::Unopenable: return tr("This file could not be opened.");
    case PdfFailure::EmptyFile: return tr("This file is empty.");
    case PdfFailure::NotPdf: return tr("This file is not a PDF.");
    case PdfFailure::Damaged: return tr("This PDF is damaged and could not be read.");
    case PdfFailure::Locked: return tr("This PDF is password-protected, so its text cannot be read.");
    case PdfFailure::NoPages: return tr("This PDF has no pages.");
    case PdfFailure::NoText: return tr("Could not read text from this PDF. It may be a scanned image.");
    }
    // Covers a value outside the listed cases; having no `default` lets the compiler warn when an
    // enumerator is added but not handled.
    return tr("This PDF is damaged and could not be read.");
}

const MarlixDocument* DocumentImporter::attachedCopy(const Conversation& conversation, qint64 pageCount,
                                                    const QStringList& chunks)
{
    for (const MarlixDocument* document : conversation.documents()) {
        if (document->pageCount() != pageCount)
            continue;
        const QList<DocumentChunk*> stored = document->chunks();
        // The sizes are compared first because `std::equal` takes no end for the second list and
        // would read past a shorter one. The chunks must match in order as well as in text.
        const bool same = stored.size() == chunks.size() &&
            std::equal(stored.begin(), stored.end(), chunks.begin(),
                       [](const DocumentChunk* chunk, const QString& text) { return chunk->text() == text; });
        if (same)
            return document;
    }
    return nullptr;
}

bool DocumentImporter::hasPdfName(const QUrl& url)
{
    // Only the last suffix counts: "notes.PDF" and "a.b.pdf" pass, "a.pdf.txt" does not.
    return QFileInfo(url.fileName()).suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0;
}

// Starts at once when idle; otherwise the coroutine parks its handle in `m_waiting` until the
// import before it wakes it. With A, B and C handed over together, A runs while B and C wait; A's
// end wakes B, and B's end wakes C.
QCoro::Task<> DocumentImporter::importPDF(QUrl url, Conversation* conversation, StoreContext* context)
{
    QPointer<DocumentImporter> self(this);
    if (m_busy)
        co_await WaitForTurn{this};
    m_busy = true;
    // Separate statements: GCC 12 destroys temporaries of a co_await's full expression twice.
    QCoro::Task<> import = runImport(url, conversation, context);
    co_await import;
    if (!self)
        co_return;
    if (m_waiting.empty()) {
        m_busy = false;
    } else {
        // `m_busy` stays true during the hand-over, so a call arriving before the timer fires
        // joins the queue instead of overtaking it. The zero timer resumes the next import from
        // the event loop rather than inside this coroutine, and with `this` as its context it is
        // dropped if the importer is destroyed first.
        const std::coroutine_handle<> next = m_waiting.front();
        m_waiting.pop_front();
        QTimer::singleShot(0, this, [next] { next.resume(); });
    }
}

QCoro::Task<> DocumentImporter::runImport(QUrl url, QPointer<Conversation> conversation, QPointer<StoreContext> context)
{
    if (!conversation || !context)
        co_return;  // removed while this file waited in the queue
    QPointer<DocumentImporter> self(this);
    const QString fileName = url.fileName();

    setImporting(true);
    setLastError(QString());
    setProgressLabel(tr("Reading %1...").arg(fileName));

    if (!hasPdfName(url)) {
        fail(fileName, tr("Only PDF files are supported."));
        co_return;
    }

    const QString path = url.toLocalFile();
    // Starts as `Damaged`, so a read that yields no text and sets no reason still has a message.
    // The worker holds its own share, which keeps the target alive for as long as it may write to
    // it.
    auto failure = std::make_shared<PdfFailure>(PdfFailure::Damaged);
    QFuture<std::optional<PdfText>> reading =
        QtConcurrent::run([path, limits = m_readerLimits, destroyed = m_destroyed, failure] {
            return readPdf(path, limits, destroyed.get(), failure.get());
        });
    const std::optional<PdfText> pdf = co_await reading;
    if (!self)
        co_return;
    if (!pdf) {
        fail(fileName, failureText(*failure));
        co_return;
    }

    setProgressLabel(tr("Splitting into chunks..."));
    // A pure function: on a worker thread too, so a long text doesn't freeze the window.
    QFuture<QList<TextChunk>> splitting = QtConcurrent::run(chunkTextAt, pdf->text, chunkSize, chunkOverlap);
    const QList<TextChunk> passages = co_await splitting;
    QStringList chunks;
    QList<qint64> pages;
    // Each passage gets the page its start falls on, so one that runs over a page break counts for
    // the earlier page. `chunks` and `pages` stay parallel: the same index means the same passage.
    for (const TextChunk& passage : passages) {
        chunks.append(passage.text);
        pages.append(pdf->pageAt(passage.start));
    }
    if (!self)
        co_return;
    if (chunks.isEmpty()) {
        fail(fileName, tr("No text found in this PDF."));
        co_return;
    }
    // Not a failure of the file: its target is gone, so the state is reset without an entry in
    // `failures`.
    if (!conversation || !context) {
        setProgressLabel(QString());
        setImporting(false);
        co_return;
    }
    // Compared before the new document is linked to the conversation, so it cannot match itself.
    if (const MarlixDocument* same = attachedCopy(*conversation, pdf->pageCount, chunks)) {
        fail(fileName, same->fileName() == fileName ? tr("This PDF is already attached.")
                                                    : tr("This PDF is already attached as %1.").arg(same->fileName()));
        co_return;
    }

    QPointer<MarlixDocument> document = new MarlixDocument(fileName, pdf->pageCount);
    document->setConversation(conversation);
    context->insert(document);
    // Saved only once all its chunks are in: an import cut short by a quit or a crash leaves no
    // document that looks complete but holds part of the file.
    context->holdBack(document);

    EmbeddingService* embeddings = &m_embeddings;  // process-wide, or the test's: outlives the import
    const qsizetype count = chunks.size();
    for (qsizetype i = 0; i < count; ++i) {
        setProgressLabel(tr("Embedding chunk %1 of %2...").arg(i + 1).arg(count));
        struct Embedded {
            std::optional<std::vector<double>> vector;
            QString model;
        };
        // The first call may load the encoder too: also off the GUI thread.
        QFuture<Embedded> embedding =
            QtConcurrent::run(EmbeddingService::importThreads(), [embeddings, text = chunks[i], first = i == 0] {
                // The encoder's name is read once, with the first chunk, and recorded on the
                // document when that chunk arrives.
                Embedded e{embeddings->embed(text), {}};
                if (first)
                    e.model = embeddings->identity();
                return e;
            });
        const Embedded embedded = co_await embedding;
        if (!self)
            co_return;
        // The user may have removed the document or its conversation meanwhile.
        if (!document || !conversation || !context)
            break;
        if (i == 0)
            document->setEmbeddingModel(embedded.model);
        // A missing vector is stored as an empty one, so the passage's text is kept either way.
        auto* chunk = new DocumentChunk(chunks[i], i, embedded.vector.value_or(std::vector<double>{}), pages[i]);
        chunk->setDocument(document);
        context->insert(chunk);
    }

    // A removed document or conversation breaks out of the loop to here rather than returning, so
    // the remaining changes are saved and the importing state still ends.
    if (conversation)
        conversation->setUpdatedAt(QDateTime::currentDateTimeUtc());
    if (context && document) {
        // Thousands of rows: written by another thread, so the window keeps drawing meanwhile.
        QFuture<bool> saving = context->releaseInBackground(document);
        // Waiting here keeps `importPDF` from completing, and the next queued file from starting,
        // before the write has ended.
        co_await saving;
        if (!self)
            co_return;
    } else if (context) {
        // The document went away during the import, so there is nothing to release; this saves
        // what else changed, such as the conversation's date.
        context->save();
    }
    setProgressLabel(QString());
    setImporting(false);
}
