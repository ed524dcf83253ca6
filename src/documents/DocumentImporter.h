#pragma once

#include "documents/PdfReader.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <atomic>
#include <coroutine>
#include <deque>
#include <memory>

class Conversation;
class MarlixDocument;
class EmbeddingService;
class StoreContext;

// Attaches PDF files to a conversation: reads each page's text, cuts it into
// 200-word windows overlapping by 30, embeds every window and stores the
// document with its chunks. A window the sentence embedding gives no vector (none is
// available) is stored without one: passages are then chosen by their words alone. The
// document records which encoder made its vectors. Lives on the GUI thread; every property
// change and every store change happens there. Reading the PDF, cutting its text into
// windows and embedding each window run on worker threads (the reading itself in a process of
// its own, held to limits of memory and time: PdfReader.h; the embedding on a thread of its
// own: EmbeddingService::importThreads), so the window stays responsive and the
// progress label moves with every chunk. The document is written by a thread of its own too
// (StoreContext::releaseInBackground).
//
// Files handed over while an import runs are queued and imported one after
// another in the order they arrived, each with its own progress and errors.
// Every file that fails is kept in `failures`, by its name and the reason,
// until the user dismisses it: a later import does not hide an earlier failure.
// Destroying the importer abandons the queued files; a running import stops at
// its next suspension point without touching the importer again.
//
// The new document is linked to its conversation at once (its chip shows the
// chunks as they come) but held back from the store's saves until its last
// chunk is in, so the file never holds a document with part of its chunks.
class DocumentImporter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isImporting READ isImporting NOTIFY isImportingChanged)
    Q_PROPERTY(QString progressLabel READ progressLabel NOTIFY progressLabelChanged)
    // Empty when absent. The chat pane may set it (e.g. a file picker failure).
    Q_PROPERTY(QString lastError READ lastError WRITE setLastError NOTIFY lastErrorChanged)
    // The files that failed, oldest first, until dismissed: one map per file with "fileName"
    // and "error" (the text lastError had for it).
    Q_PROPERTY(QVariantList failures READ failures NOTIFY failuresChanged)

public:
    // Uses EmbeddingService::shared().
    explicit DocumentImporter(QObject* parent = nullptr);
    DocumentImporter(EmbeddingService& embeddings, QObject* parent = nullptr);
    // Ends a PDF reader still running for it.
    ~DocumentImporter() override;

    // What reading one file may cost; a file that goes past it counts as unreadable.
    void setReaderLimits(const PdfReaderLimits& limits) { m_readerLimits = limits; }

    bool isImporting() const { return m_isImporting; }
    QString progressLabel() const { return m_progressLabel; }
    QString lastError() const { return m_lastError; }
    void setLastError(const QString& error);
    QVariantList failures() const { return m_failures; }
    // Forgets the failure at `index` of failures.
    Q_INVOKABLE void dismissFailure(int index);

    // What the user is told when a PDF gives no text.
    static QString failureText(PdfFailure failure);
    // The file's name says it is a PDF (its suffix, in any letter case): the importer takes no
    // other file.
    static bool hasPdfName(const QUrl& url);
    // The document of `conversation` that holds the same text as a PDF of `pageCount` pages cut
    // into `chunks`, or null. A PDF is attached once: the same file again, a copy of it under
    // another name or in another folder all give the same passages, which would only repeat in
    // the prompt. (The store keeps neither a document's path nor its bytes; what a PDF adds to a
    // conversation is its text.)
    static const MarlixDocument* attachedCopy(const Conversation& conversation, qint64 pageCount,
                                              const QStringList& chunks);

    // Imports the local PDF file at `url` into `conversation`, inserting into
    // `context` and saving it once at the end, in one transaction. Completes when this file's
    // import has ended; the outcome is reported only through the properties
    // and the store.
    QCoro::Task<> importPDF(QUrl url, Conversation* conversation, StoreContext* context);

signals:
    void isImportingChanged();
    void progressLabelChanged();
    void lastErrorChanged();
    void failuresChanged();

private:
    struct WaitForTurn;

    QCoro::Task<> runImport(QUrl url, QPointer<Conversation> conversation, QPointer<StoreContext> context);
    void fail(const QString& fileName, const QString& error);
    void setImporting(bool importing);
    void setProgressLabel(const QString& label);

    EmbeddingService& m_embeddings;
    PdfReaderLimits m_readerLimits;
    // Shared with the worker that waits on the reader, which may outlive the importer.
    std::shared_ptr<std::atomic_bool> m_destroyed = std::make_shared<std::atomic_bool>(false);
    bool m_isImporting = false;
    QString m_progressLabel;
    QString m_lastError;
    QVariantList m_failures;
    bool m_busy = false;  // an import runs or is being handed to the next queued one
    std::deque<std::coroutine_handle<>> m_waiting;
};
