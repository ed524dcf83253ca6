/*
 * Runs whole PDF imports against a store file in a temporary folder and checks what the importer
 * publishes on the way, what ends up on disk and how unusable files are refused. The fixture saves
 * one conversation; a test then writes or picks PDFs, waits for the import on the event loop and,
 * where stored state matters, reads it back through a second StoreContext, so that unsaved objects
 * cannot pass for saved ones. Small embedding classes replace the encoder where a test needs
 * failures, delays or thread priorities. The word counts rest on chunks of 200 words that start
 * 170 words apart.
 */
#include "TestPdfWriter.h"

#include "documents/DocumentImporter.h"
#include "documents/EmbeddingService.h"
#include "documents/NeuralSentenceEmbedding.h"
#include "llm/kernels/SharedThreadPool.h"

#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Every change of the importer's published properties, in order.
class PropertyLog {
public:
    // The handlers capture this log and the importer by reference and are connected without a
    // receiver object, so they stay connected until the importer goes. Declare the log after the
    // importer, and change no property once the log is gone.
    explicit PropertyLog(DocumentImporter& importer)
    {
        // The bool is formatted as a number, which is why the expected entries read importing=1
        // and importing=0.
        QObject::connect(&importer, &DocumentImporter::isImportingChanged, [this, &importer] {
            entries.append(QStringLiteral("importing=%1").arg(importer.isImporting()));
        });
        QObject::connect(&importer, &DocumentImporter::progressLabelChanged,
                         [this, &importer] { entries.append(QStringLiteral("label=") + importer.progressLabel()); });
        QObject::connect(&importer, &DocumentImporter::lastErrorChanged,
                         [this, &importer] { entries.append(QStringLiteral("error=") + importer.lastError()); });
    }
    QStringList entries;
};

// A sentence embedding that fails for any text containing "UNEMBEDDABLE".
class SelectiveEmbedding : public SentenceEmbedding {
public:
    // Returns two values, the text's length and 1.0, so a chunk that succeeds is stored as 16
    // bytes and one that fails can be told from it by size alone.
    std::optional<std::vector<double>> vector(const QString& text) override
    {
        if (text.contains(QLatin1String("UNEMBEDDABLE")))
            return std::nullopt;
        return std::vector<double>{double(text.size()), 1.0};
    }
};

// Builds lines of ten words, w0, w1 and so on, so that a word's number is also its position in the
// document. With count 371 the result is 37 full lines and a last one holding only w370. The word
// at index marked is replaced by UNEMBEDDABLE; the default of -1 matches no index.
QStringList numberedWords(int count, int marked = -1)
{
    QStringList lines;
    QString line;
    for (int i = 0; i < count; ++i) {
        line += (i == marked ? QStringLiteral("UNEMBEDDABLE") : QStringLiteral("w%1").arg(i)) + QLatin1Char(' ');
        // The tenth word of a line has an index ending in 9, so w0 to w9 make the first line.
        if (i % 10 == 9) {
            lines.append(line.trimmed());
            line.clear();
        }
    }
    // Words left over when count is not a multiple of ten still get a line; without this the last
    // chunk would be short of them.
    if (!line.isEmpty())
        lines.append(line.trimmed());
    return lines;
}

// The words of numberedWords() on pages of at most 50 lines, so all stay on the page.
std::vector<QStringList> pagesOfWords(int count)
{
    const QStringList lines = numberedWords(count);
    std::vector<QStringList> pages;
    // mid() stops at the end of the list, so the last page may be shorter: 1200 words are 120
    // lines, giving pages of 50, 50 and 20.
    for (qsizetype i = 0; i < lines.size(); i += 50)
        pages.push_back(lines.mid(i, 50));
    return pages;
}

// Gives a test its own folder, store and conversation, so nothing attached in one test is seen as
// already attached in another.
class DocumentImporterTest : public testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may use the conversation
    // without checking it. The save puts the conversation on disk, where a second context can find
    // it, and leaves the context without changes before the import starts.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(context.open(dir.filePath(QStringLiteral("store.sqlite"))));
        conversation = new Conversation(QStringLiteral("New Chat"));
        context.insert(conversation);
        ASSERT_TRUE(context.save());
    }

    // Writes a PDF with one list of lines per page and returns its file URL. The name may contain
    // a folder, which has to exist already. A file of the same name is written anew. EXPECT is
    // used because ASSERT needs a function that returns void.
    QUrl pdf(const QString& name, const std::vector<QStringList>& pages)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeTestPdf(path, pages));
        return QUrl::fromLocalFile(path);
    }

    // Runs the event loop until the import's coroutine has finished, so signals and results from
    // other threads are delivered before this returns.
    void import(DocumentImporter& importer, const QUrl& url)
    {
        QCoro::waitFor(importer.importPDF(url, conversation, &context));
    }

    // The conversation's documents as a fresh context reads them from disk.
    std::vector<std::pair<MarlixDocument*, std::vector<qint64>>> storedDocuments(StoreContext& fresh)
    {
        // Pairs a document with its chunk indexes in the order chunks() gives them. The document
        // pointers come from the context passed in, so the caller has to keep that context alive
        // while it uses them.
        std::vector<std::pair<MarlixDocument*, std::vector<qint64>>> result;
        EXPECT_TRUE(fresh.open(dir.filePath(QStringLiteral("store.sqlite"))));
        Conversation* stored = fresh.conversation(conversation->id());
        // A conversation missing from the file gives an empty result, which the callers catch with
        // their check of the size before they touch the first entry.
        if (!stored)
            return result;
        for (MarlixDocument* document : stored->documents()) {
            std::vector<qint64> indexes;
            for (DocumentChunk* chunk : document->chunks())
                indexes.push_back(chunk->index());
            result.emplace_back(document, indexes);
        }
        return result;
    }

    // Members are destroyed in reverse order, so the context is gone before the folder with its
    // store file is removed.
    QTemporaryDir dir;
    StoreContext context;
    Conversation* conversation = nullptr;
};

// The pages hold 100, 0 and 270 words. Chunks run on across pages, so the 370 words make two:
// 0-199 and 170-369. A third is not needed, as the second already reaches the last word.
TEST_F(DocumentImporterTest, storesAnEmbeddedDocumentWithProgressInOrder)
{
    DocumentImporter importer;
    PropertyLog log(importer);
    const QDateTime before = conversation->updatedAt();
    // QDateTime counts whole milliseconds; without the pause a fast import could leave both times
    // equal and the later comparison would fail.
    QThread::msleep(5);
    import(importer, pdf(QStringLiteral("Report.PDF"), {numberedWords(100), {}, numberedWords(270)}));

    // The whole list is compared, so an extra or repeated notification fails too. The label is
    // emptied before importing turns to 0, and no error entry appears, as there was no earlier
    // error to clear.
    EXPECT_EQ(log.entries,
              (QStringList{QStringLiteral("importing=1"), QStringLiteral("label=Reading Report.PDF..."),
                           QStringLiteral("label=Splitting into chunks..."),
                           QStringLiteral("label=Embedding chunk 1 of 2..."),
                           QStringLiteral("label=Embedding chunk 2 of 2..."), QStringLiteral("label="),
                           QStringLiteral("importing=0")}));
    EXPECT_GT(conversation->updatedAt(), before);
    EXPECT_FALSE(context.hasChanges()) << "saved at the end";

    StoreContext fresh;
    const auto documents = storedDocuments(fresh);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].first->fileName(), QStringLiteral("Report.PDF"));
    EXPECT_EQ(documents[0].first->pageCount(), 3) << "the page without text still counts";
    EXPECT_EQ(documents[0].second, (std::vector<qint64>{0, 1}));
    // The shared service's encoder (the generated one the test points it at) made the vectors.
    const auto encoder = NeuralSentenceEmbedding::load(QStringLiteral(DOCUMENTS_TEST_ENCODER));
    // Stops the test here if the encoder cannot be loaded, since the next lines read its identity
    // and dimension through the pointer.
    ASSERT_TRUE(encoder);
    EXPECT_EQ(documents[0].first->embeddingModel(), encoder->identity());
    // A vector is stored as doubles of 8 bytes, so the size in bytes is eight times the encoder's
    // dimension.
    EXPECT_EQ(documents[0].first->chunks()[1]->embeddingData().size(), encoder->dimension() * 8);
}

// The generated encoder, on shared threads, with the priority of every thread that asks it.
class PriorityRecordingEmbedding : public SentenceEmbedding {
public:
    // The counters belong to the caller and have to outlive this object. The encoder is shared, so
    // several of these wrappers can use one loaded encoder.
    PriorityRecordingEmbedding(std::shared_ptr<SentenceEmbedding> encoder, std::atomic<int>* idle,
                               std::atomic<int>* other)
        : m_encoder(std::move(encoder))
        , m_idle(idle)
        , m_other(other)
    { }
    std::optional<std::vector<double>> vector(const QString& text) override
    {
        // An argument of 0 asks for the policy of the calling thread, so the count tells how the
        // thread that wanted the vector was scheduled. The counters are atomic because that need
        // not be the test's own thread.
        ++*(sched_getscheduler(0) == SCHED_IDLE ? m_idle : m_other);
        return m_encoder->vector(text);
    }
    // Passes on the wrapped encoder's identity, so that documents embedded through the wrapper
    // carry the same model name as they would without it.
    QString identity() const override { return m_encoder->identity(); }

private:
    std::shared_ptr<SentenceEmbedding> m_encoder;
    std::atomic<int>* m_idle;
    std::atomic<int>* m_other;
};

// An import is waited for: its embeddings run off the window's thread at normal priority, not at
// the lowest, where they would wait for as long as other programs keep the cores busy.
TEST_F(DocumentImporterTest, chunksAreEmbeddedOffTheWindowsThreadAtNormalPriority)
{
    std::shared_ptr<SentenceEmbedding> encoder =
        NeuralSentenceEmbedding::load(QStringLiteral(DOCUMENTS_TEST_ENCODER), nullptr,
                                      std::make_shared<llm::SharedThreadPool>(2));
    ASSERT_TRUE(encoder);
    // Declared before the service, so the counters are still there when the service and its
    // embedding are destroyed.
    std::atomic<int> idle{0}, other{0};
    EmbeddingService embeddings([&] { return std::make_unique<PriorityRecordingEmbedding>(encoder, &idle, &other); });
    DocumentImporter importer(embeddings);
    import(importer, pdf(QStringLiteral("priority.pdf"), {numberedWords(371)}));
    EXPECT_TRUE(importer.lastError().isEmpty());
    // 371 words make three chunks, and one request per chunk gives 3. Not one of them may come
    // from a thread with the idle policy.
    EXPECT_EQ(idle, 0);
    EXPECT_EQ(other, 3);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "the window's thread keeps its priority";
}

// One failed vector must not cost the document its other chunks, nor shift their indexes, nor
// count as an error of the import.
TEST_F(DocumentImporterTest, aChunkWithoutAVectorIsStoredWithoutOne)
{
    EmbeddingService embeddings([] { return std::make_unique<SelectiveEmbedding>(); });
    DocumentImporter importer(embeddings);
    // 371 words: chunks 0-199, 170-369 and 340-370; word 250 is only in the second.
    import(importer, pdf(QStringLiteral("gaps.pdf"), {numberedWords(371, 250)}));
    StoreContext fresh;
    const auto documents = storedDocuments(fresh);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].second, (std::vector<qint64>{0, 1, 2}));
    const QList<DocumentChunk*> chunks = documents[0].first->chunks();
    // Two doubles of 8 bytes from SelectiveEmbedding make 16. The middle chunk, which holds the
    // marked word, has no bytes at all instead of a vector of zeros.
    EXPECT_EQ(chunks[0]->embeddingData().size(), 16);
    EXPECT_TRUE(chunks[1]->embeddingData().isEmpty());
    EXPECT_EQ(chunks[2]->embeddingData().size(), 16);
    EXPECT_TRUE(importer.lastError().isEmpty());
}

// Without a sentence embedding the chunks are stored all the same, for their words to be found.
TEST_F(DocumentImporterTest, withoutAnEmbeddingTheChunksAreStoredWithoutVectors)
{
    // The factory returns a null pointer, which is how a service without any encoder is
    // represented here.
    EmbeddingService embeddings([] { return std::unique_ptr<SentenceEmbedding>(); });
    DocumentImporter importer(embeddings);
    const QDateTime before = conversation->updatedAt();
    QThread::msleep(5);
    import(importer, pdf(QStringLiteral("plain.pdf"), {numberedWords(371)}));
    EXPECT_GT(conversation->updatedAt(), before);
    EXPECT_TRUE(importer.lastError().isEmpty());
    StoreContext fresh;
    const auto documents = storedDocuments(fresh);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].second, (std::vector<qint64>{0, 1, 2}));
    // With no encoder there is no identity to record; DocumentReembedder's tests use the same
    // empty model name for documents that are still to be embedded.
    EXPECT_EQ(documents[0].first->embeddingModel(), QString());
    for (const DocumentChunk* chunk : documents[0].first->chunks())
        EXPECT_TRUE(chunk->embeddingData().isEmpty());
    // Word 370 is the last of 371. The second chunk ends at word 369, so only the third, 340-370,
    // can match, and finding it shows that the text is searchable without vectors.
    const QList<QUuid> found = fresh.rankChunksByText(documents[0].first, QStringLiteral("\"w370\""));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0], documents[0].first->chunks()[2]->id());
}

// A file to be written with the given name and bytes, and the message its import has to end with.
struct FailureCase {
    const char* fileName;
    QByteArray content;
    QString expectedError;
};

TEST_F(DocumentImporterTest, failuresReportTheirErrorAndStoreNothing)
{
    // The order of the importer's checks shows in these cases. The name is judged first: notes.txt
    // is refused although it starts like a PDF, and the empty file named report is refused for its
    // name, not for being empty. Emptiness comes before the check for a PDF's beginning, so
    // empty.pdf gets its own message. The last case is readable but has a page without any text.
    const FailureCase cases[] = {
        {"notes.txt", "%PDF-1.4 not really", QStringLiteral("Only PDF files are supported.")},
        {"report", "", QStringLiteral("Only PDF files are supported.")},
        {"letter.pdf", "Dear reader, this is plain text.", QStringLiteral("This file is not a PDF.")},
        {"empty.pdf", "", QStringLiteral("This file is empty.")},
        {"cut.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog", QStringLiteral("This PDF is damaged and could not be read.")},
        {"blank.pdf",
         "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\n"
         "trailer << /Root 1 0 R >>\n%%EOF\n",
         QStringLiteral("Could not read text from this PDF. It may be a scanned image.")},
    };
    for (const FailureCase& c : cases) {
        const QString path = dir.filePath(QLatin1String(c.fileName));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();
        DocumentImporter importer;
        // An error from before makes the clearing visible: setting an empty error over an empty
        // one would leave nothing to compare. The log is created afterwards, so this change is not
        // in it.
        importer.setLastError(QStringLiteral("an earlier error"));
        PropertyLog log(importer);
        import(importer, QUrl::fromLocalFile(path));
        // The old error is cleared before the reading label appears, and the new one arrives while
        // importing is still 1, so whoever reacts to the end of the import already finds the error
        // in place.
        EXPECT_EQ(log.entries,
                  (QStringList{QStringLiteral("importing=1"), QStringLiteral("error="),
                               QStringLiteral("label=Reading ") + QLatin1String(c.fileName) + QStringLiteral("..."),
                               QStringLiteral("error=") + c.expectedError, QStringLiteral("importing=0")}))
            << c.fileName;
        // A failed import leaves its last label standing, unlike a successful one, which empties
        // it. This matches the list above, which has no entry for an empty label.
        EXPECT_EQ(importer.progressLabel(),
                  QStringLiteral("Reading ") + QLatin1String(c.fileName) + QStringLiteral("..."));
        EXPECT_EQ(importer.failures(),
                  (QVariantList{QVariantMap{{QStringLiteral("fileName"), QLatin1String(c.fileName)},
                                            {QStringLiteral("error"), c.expectedError}}}))
            << c.fileName;
    }
    // Checked once after all cases, as they share the conversation and the context: not one of
    // them may leave a document or an unsaved change behind.
    EXPECT_TRUE(conversation->documents().isEmpty());
    EXPECT_FALSE(context.hasChanges());
}

// Each passage keeps the page it starts on, counted over every page of the PDF (one without text
// too), as stored.
TEST_F(DocumentImporterTest, eachPassageKeepsThePageItStartsOn)
{
    // 300 words, a page without text, then 300 words and 600: passages start every 170 words.
    const QStringList words = numberedWords(1200);
    const std::vector<QStringList> pages{words.mid(0, 30), {}, words.mid(30, 30), words.mid(60, 60)};
    DocumentImporter importer;
    import(importer, pdf(QStringLiteral("paged.pdf"), pages));
    ASSERT_TRUE(importer.failures().isEmpty());
    StoreContext fresh;
    const auto documents = storedDocuments(fresh);
    ASSERT_EQ(documents.size(), 1u);
    std::vector<qint64> stored;
    for (const DocumentChunk* chunk : documents[0].first->chunks())
        stored.push_back(chunk->page());
    // Passage k starts at word 170 k: words 0-299 are on page 1, 300-599 on page 3, the rest on 4.
    EXPECT_EQ(stored, (std::vector<qint64>{1, 1, 3, 3, 4, 4, 4}));
}

// A PDF whose text is already attached to the conversation is not imported again, whatever its
// name or folder; a file of the same name with other text is, and so is the same file in
// another conversation.
TEST_F(DocumentImporterTest, aPdfAlreadyAttachedIsReportedAndNotImportedAgain)
{
    // One further import into a conversation that already holds report.pdf with 450 words.
    struct Case {
        const char* tag;
        QString folder;
        QString fileName;
        int words;
        QString expectedError;  // empty: imported
    };
    // 450 and 460 words both make three chunks and differ only in the last ten words, so neither
    // the name nor the number of chunks can decide; the text has to be compared. The message names
    // the attached document only when its name differs from the new file's.
    const Case cases[] = {
        {"the same file", {}, QStringLiteral("report.pdf"), 450, QStringLiteral("This PDF is already attached.")},
        {"a copy in another folder", QStringLiteral("copies"), QStringLiteral("report.pdf"), 450,
         QStringLiteral("This PDF is already attached.")},
        {"a copy under another name", {}, QStringLiteral("copy of report.pdf"), 450,
         QStringLiteral("This PDF is already attached as report.pdf.")},
        {"the same name with other text", QStringLiteral("other"), QStringLiteral("report.pdf"), 460, {}},
    };
    {
        // This importer is gone before the cases run, so a repeated PDF cannot be recognised from
        // anything the importer itself remembers.
        DocumentImporter importer;
        import(importer, pdf(QStringLiteral("report.pdf"), pagesOfWords(450)));
        ASSERT_TRUE(importer.failures().isEmpty());
    }
    // The store read again: the documents attached before are found as the store holds them.
    StoreContext fresh;
    ASSERT_TRUE(fresh.open(dir.filePath(QStringLiteral("store.sqlite"))));
    // This object belongs to the fresh context, so the imports below are given that context and
    // not the fixture's.
    Conversation* stored = fresh.conversation(conversation->id());
    ASSERT_NE(stored, nullptr);
    // Grows only for a case that is imported, so a refused file that still added a document is
    // noticed at that case.
    int expectedDocuments = 1;
    for (const Case& c : cases) {
        ASSERT_TRUE(c.folder.isEmpty() || QDir(dir.path()).mkpath(c.folder));
        const QString name = c.folder.isEmpty() ? c.fileName : c.folder + QLatin1Char('/') + c.fileName;
        const QUrl url = pdf(name, pagesOfWords(c.words));
        DocumentImporter importer;
        QCoro::waitFor(importer.importPDF(url, stored, &fresh));
        if (c.expectedError.isEmpty()) {
            EXPECT_TRUE(importer.failures().isEmpty()) << c.tag;
            ++expectedDocuments;
        } else {
            EXPECT_EQ(importer.failures(),
                      (QVariantList{QVariantMap{{QStringLiteral("fileName"), c.fileName},
                                                {QStringLiteral("error"), c.expectedError}}}))
                << c.tag;
            EXPECT_FALSE(importer.isImporting()) << c.tag;
        }
        EXPECT_EQ(stored->documents().size(), expectedDocuments) << c.tag;
    }
    // The refused imports changed nothing, and the one that went through has saved its document.
    EXPECT_FALSE(fresh.hasChanges());

    // The same 450 words are imported once more, now into a conversation without documents, which
    // shows that the comparison stays within one conversation.
    auto* other = new Conversation(QStringLiteral("Other"));
    fresh.insert(other);
    DocumentImporter importer;
    QCoro::waitFor(importer.importPDF(pdf(QStringLiteral("report.pdf"), pagesOfWords(450)), other, &fresh));
    EXPECT_TRUE(importer.failures().isEmpty());
    EXPECT_EQ(other->documents().size(), 1);
}

// A FIFO or a link to a device named like a PDF: refused at once instead of waiting for a writer
// or reading without end.
TEST_F(DocumentImporterTest, aFifoOrADeviceNamedLikeAPdfIsRefusedAtOnce)
{
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here, so a plain open would hang the test.
    const QString fifo = dir.filePath(QStringLiteral("pipe.pdf"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = dir.filePath(QStringLiteral("zero.pdf"));
    // The device delivers zero bytes without end. The link's name ends in .pdf, so the check of
    // the name does not stop it.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    for (const QString& path : {fifo, zero}) {
        DocumentImporter importer;
        import(importer, QUrl::fromLocalFile(path));
        // The message differs from those for an empty file and for a file that is not a PDF, which
        // shows that the refusal comes before any content is judged.
        EXPECT_EQ(importer.lastError(), QStringLiteral("This file could not be opened.")) << path.toStdString();
    }
    EXPECT_TRUE(conversation->documents().isEmpty());
}

// Two damaged PDFs kept from fuzzing: one sends Poppler into allocating without end (24 GB in
// two minutes when read in the app's own process), one keeps it several seconds in its font code.
// Past the reader's limits each is an unreadable file, and the app's own memory stays small.
TEST_F(DocumentImporterTest, aPdfPastTheReadersLimitsIsUnreadableAndCostsTheAppNothing)
{
    struct LimitCase {
        const char* file;
        PdfReaderLimits limits;
    };
    // Each case tightens the one limit its file runs into and leaves the other at its default. 512
    // shifted left by 20 is 536,870,912 bytes, or 512 MB; the second file gets half a second per
    // page.
    const LimitCase cases[] = {
        {"poppler-memory-38k.pdf", PdfReaderLimits{.memoryBytes = qint64(512) << 20}},
        {"poppler-font-38k.pdf", PdfReaderLimits{.pageTime = std::chrono::milliseconds(500)}},
    };
    for (const LimitCase& c : cases) {
        DocumentImporter importer;
        // The limits have to be set before the import starts, since the import below runs to its
        // end within one call.
        importer.setReaderLimits(c.limits);
        QElapsedTimer clock;
        clock.start();
        import(importer, QUrl::fromLocalFile(QStringLiteral(ONDREL_FUZZ_KNOWN_DIR "/") + QLatin1String(c.file)));
        EXPECT_EQ(importer.lastError(), QStringLiteral("This PDF is damaged and could not be read.")) << c.file;
        EXPECT_FALSE(importer.isImporting());
        EXPECT_LT(clock.elapsed(), 20'000) << c.file;
    }
    EXPECT_TRUE(conversation->documents().isEmpty());
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    // Linux gives ru_maxrss in KB, so the bound is 409,600 KB, or 400 MB. That is below the 512 MB
    // the first file may use, so reading it in this process up to its limit would show. The value
    // is the peak since the process started, earlier tests included, and leaves out child
    // processes.
    EXPECT_LT(usage.ru_maxrss, 400 * 1024) << "peak resident KB of the test process";
}

// Quitting while a slow PDF is read does not wait for the reader: it is ended at once.
TEST_F(DocumentImporterTest, destroyingTheImporterEndsItsReader)
{
    // Held by pointer so that the test can destroy the importer in the middle of an import.
    auto importer = std::make_unique<DocumentImporter>();
    auto reading = importer->importPDF(
        QUrl::fromLocalFile(QStringLiteral(ONDREL_FUZZ_KNOWN_DIR "/poppler-font-38k.pdf")), conversation, &context);
    // Gives the reader time to get into the slow file. The sleep blocks this thread's event loop,
    // so processEvents() then delivers whatever has arrived; the check after it makes sure that
    // the import is really under way when the importer is destroyed.
    QThread::msleep(300);
    QCoreApplication::processEvents();
    ASSERT_TRUE(importer->isImporting());
    QElapsedTimer clock;
    clock.start();
    importer.reset();
    // Waits for the pool's threads to become idle and returns false after two seconds. The clock
    // sets the stricter bound of one second for destruction and waiting together, well below the
    // several seconds the file takes to read.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(2'000));
    EXPECT_LT(clock.elapsed(), 1'000);
    // The coroutine was abandoned, not finished, so nothing after its wait for the reader has run
    // and no document was added.
    EXPECT_FALSE(reading.isReady());
    EXPECT_TRUE(conversation->documents().isEmpty());
}

TEST_F(DocumentImporterTest, filesArrivingDuringAnImportAreImportedInOrder)
{
    DocumentImporter importer;
    PropertyLog log(importer);
    // 1200 words make seven chunks, so the first import still has work to do when the other two
    // are requested.
    const QUrl first = pdf(QStringLiteral("first.pdf"), pagesOfWords(1200));
    const QUrl last = pdf(QStringLiteral("last.pdf"), {numberedWords(30)});
    QFile text(dir.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.close();

    // The three calls follow one another without a return to the event loop. Only the last is
    // waited for; that the first two are ready by then shows that the files are taken one after
    // another.
    auto a = importer.importPDF(first, conversation, &context);
    auto b = importer.importPDF(QUrl::fromLocalFile(text.fileName()), conversation, &context);
    auto c = importer.importPDF(last, conversation, &context);
    QCoro::waitFor(c);
    EXPECT_TRUE(a.isReady() && b.isReady());

    // The dot after error= asks for at least one character, so the entries that merely clear an
    // earlier error are left out.
    const QStringList labels = log.entries.filter(QRegularExpression(QStringLiteral("^(label=Reading|error=.)")));
    EXPECT_EQ(labels,
              (QStringList{QStringLiteral("label=Reading first.pdf..."), QStringLiteral("label=Reading notes.txt..."),
                           QStringLiteral("error=Only PDF files are supported."),
                           QStringLiteral("label=Reading last.pdf...")}));
    EXPECT_EQ(log.entries.count(QStringLiteral("label=Embedding chunk 7 of 7...")), 1);
    // The failure stays listed after the next file has imported (and cleared lastError).
    EXPECT_EQ(importer.lastError(), QString());
    ASSERT_EQ(importer.failures().size(), 1);
    EXPECT_EQ(importer.failures().at(0).toMap().value(QStringLiteral("fileName")), QStringLiteral("notes.txt"));
    // Failures are dismissed by their position in the list.
    importer.dismissFailure(0);
    EXPECT_TRUE(importer.failures().isEmpty());
    EXPECT_EQ(log.entries.last(), QStringLiteral("importing=0"));

    StoreContext fresh;
    const auto documents = storedDocuments(fresh);
    ASSERT_EQ(documents.size(), 2u);
    // Joining the two names checks both names and their order in one comparison.
    EXPECT_EQ(documents[0].first->fileName() + documents[1].first->fileName(), QStringLiteral("first.pdflast.pdf"));
}

// An embedding that takes its time, as a real encoder does.
class SlowEmbedding : public SentenceEmbedding {
public:
    std::optional<std::vector<double>> vector(const QString& text) override
    {
        // Long enough for the zero-interval timer to fire while a chunk is being embedded,
        // provided that the event loop is free.
        QThread::msleep(20);
        return std::vector<double>{double(text.size()), 1.0};
    }
};

// Each chunk is embedded on a worker thread: the event loop runs while every one of them is.
TEST_F(DocumentImporterTest, theEventLoopRunsWhileEachChunkIsEmbedded)
{
    EmbeddingService embeddings([] { return std::make_unique<SlowEmbedding>(); });
    DocumentImporter importer(embeddings);
    QTimer timer;
    QStringList labelsAtTicks;
    QObject::connect(&timer, &QTimer::timeout, [&] { labelsAtTicks.append(importer.progressLabel()); });
    // An interval of 0 fires whenever the event loop has handled its waiting events, so the label
    // is sampled as often as the loop gets to run.
    timer.start(0);
    import(importer, pdf(QStringLiteral("long.pdf"), pagesOfWords(200 + 170 * 11)));
    timer.stop();
    // The first 200 words make one chunk and each further 170 add another, so 2070 words make 12.
    // A label missing from the samples means that the loop stood still during that chunk.
    for (int chunk = 1; chunk <= 12; ++chunk)
        EXPECT_TRUE(labelsAtTicks.contains(QStringLiteral("Embedding chunk %1 of 12...").arg(chunk))) << chunk;
}

// Real PDFs from elsewhere: each ends as a stored document or a known error,
// and is only read.
TEST_F(DocumentImporterTest, realPdfsEndInADocumentOrAKnownError)
{
    const QString locked = QStringLiteral("This PDF is password-protected, so its text cannot be read.");
    // A file not listed here has to import without an error. All files go into the same
    // conversation, where a text already attached is refused, so a PDF added to the folder needs
    // text of its own.
    const std::map<QString, QString> expectedErrors = {
        {QStringLiteral("REDHAT-1531897-0.pdf"), QStringLiteral("This PDF is damaged and could not be read.")},
        {QStringLiteral("issue15590.pdf"), QStringLiteral("This PDF has no pages.")},
        {QStringLiteral("issue6010_1.pdf"), locked},
        {QStringLiteral("libreoffice-writer-password.pdf"), locked},
        {QStringLiteral("grayscale-image.pdf"),
         QStringLiteral("Could not read text from this PDF. It may be a scanned image.")},
    };
    // A file that imports and is not listed here is expected to have one page.
    const std::map<QString, qint64> pageCounts = {
        {QStringLiteral("pdflatex-4-pages.pdf"), 4},
        {QStringLiteral("habibi-rotated.pdf"), 4},
        {QStringLiteral("hello_world_rotated.pdf"), 5},
        {QStringLiteral("vertical.pdf"), 3},
        {QStringLiteral("Pages-tree-refs.pdf"), 2},
        {QStringLiteral("multicolumn.pdf"), 3},
        {QStringLiteral("rotation.pdf"), 2},
    };
    const QDir pdfs(QStringLiteral(ONDREL_TESTDATA_DIR "/pdfs"));
    const QStringList names = pdfs.entryList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Name);
    // Without a lower bound a missing or empty folder would let the loop pass without checking
    // anything.
    ASSERT_GE(names.size(), 29);
    DocumentImporter importer;
    for (const QString& name : names) {
        QFile file(pdfs.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The digest is taken before the import and again after it, to show that the importer left
        // the file's bytes as they were.
        const QByteArray digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
        file.close();
        const qsizetype documentsBefore = conversation->documents().size();

        import(importer, QUrl::fromLocalFile(pdfs.filePath(name)));

        const auto error = expectedErrors.find(name);
        if (error != expectedErrors.end()) {
            EXPECT_EQ(importer.lastError(), error->second) << name.toStdString();
            EXPECT_EQ(conversation->documents().size(), documentsBefore) << name.toStdString();
        } else {
            // The importer is reused for all files, so this also shows that the error of the file
            // before has been cleared.
            EXPECT_EQ(importer.lastError(), QString()) << name.toStdString();
            // Has to stop the test on failure, since last() below needs a document and would
            // otherwise return one from an earlier file.
            ASSERT_EQ(conversation->documents().size(), documentsBefore + 1) << name.toStdString();
            MarlixDocument* document = conversation->documents().last();
            EXPECT_EQ(document->fileName(), name);
            EXPECT_FALSE(document->chunks().isEmpty()) << name.toStdString();
            const auto pages = pageCounts.find(name);
            EXPECT_EQ(document->pageCount(), pages == pageCounts.end() ? 1 : pages->second) << name.toStdString();
        }
        EXPECT_FALSE(importer.isImporting());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256), digest) << name.toStdString();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // The coroutines, timers and queued signals need an event loop, so the application object has
    // to exist before any test runs.
    QCoreApplication app(argc, argv);
    // Importers created without a service of their own use the shared one, so its encoder has to
    // be set before the first of them asks for a vector.
    EmbeddingService::setEncoderDirectory(QStringLiteral(DOCUMENTS_TEST_ENCODER));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
