// Benchmarks of document ingestion, with the sentence encoder in ONDREL_EMBEDDING_MODEL_DIR (and
// ONDREL_THREADS threads; without an encoder, the word embedding it replaced):
// - EmbedChunk: 200-word passages of English prose embedded one after another
//   (chunks_per_second: chunks per second of wall time, the encoder using its threads);
// - IdleEventLoop: the stall meter below on an idle event loop, for comparison;
// - ImportPdf300Pages: a generated 300-page text PDF (500 words a page) imported
//   through DocumentImporter into a fresh SQLite store file. Stages, told apart
//   by the progress labels and by timing every embedding call: read (open the
//   PDF and extract its text), chunk, embed (the embedding calls only), store
//   (inserting the records between the embedding calls, the yields and the
//   final save; save_ms is the part after the last embedding call, save_cpu_ms
//   total. max_stall_ms is the longest the event loop went without running a 1 ms
//   timer; stall_<stage>_ms the longest such stall in each stage; peak_rss_mb the
//   process's peak resident memory after the imports (the encoder's weights included).
#include "TestPdfWriter.h"

#include "documents/DocumentImporter.h"
#include "documents/EmbeddingService.h"
#include "documents/EnglishSentenceEmbedding.h"
#include "documents/NeuralSentenceEmbedding.h"
#include "documents/PdfText.h"
#include "documents/TextChunker.h"

#include "store/Conversation.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>

#include <sys/resource.h>

namespace {

constexpr int pageCount = 300;
constexpr int linesPerPage = 50;
constexpr int wordsPerLine = 10;

QStringList novelWords()
{
    QFile file(QStringLiteral(DOCUMENTS_FIXTURE_DIR "/retrieval/persuasion-chapters-1-8.txt"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the prose fixture");
    return QString::fromUtf8(file.readAll()).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// The encoder of ONDREL_EMBEDDING_MODEL_DIR, or the word embedding when there is none.
std::unique_ptr<SentenceEmbedding> benchEmbedding(QString* name = nullptr)
{
    const QString folder = qEnvironmentVariable("ONDREL_EMBEDDING_MODEL_DIR");
    if (auto encoder = NeuralSentenceEmbedding::load(folder)) {
        if (name)
            *name = QDir(folder).dirName();
        return encoder;
    }
    if (name)
        *name = QStringLiteral("word embedding (no encoder in ONDREL_EMBEDDING_MODEL_DIR)");
    return std::make_unique<EnglishSentenceEmbedding>();
}

void EmbedChunk(benchmark::State& state)
{
    const QStringList chunks = chunkText(novelWords().join(QLatin1Char(' ')), 200, 0);
    QString name;
    const std::unique_ptr<SentenceEmbedding> embedding = benchEmbedding(&name);
    qsizetype next = 0;
    for (auto _ : state) {
        auto vector = embedding->vector(chunks[next]);
        benchmark::DoNotOptimize(vector);
        next = (next + 1) % chunks.size();
    }
    state.counters["chunks_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(name.toStdString());
}
BENCHMARK(EmbedChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The benchmark's embedding, timing every call.
class TimedEmbedding : public SentenceEmbedding {
public:
    explicit TimedEmbedding(SentenceEmbedding& model)
        : m_model(model)
    { }
    std::optional<std::vector<double>> vector(const QString& text) override
    {
        QElapsedTimer timer;
        timer.start();
        auto result = m_model.vector(text);
        nanoseconds += timer.nsecsElapsed();
        lastEnd = clock->nsecsElapsed();
        return result;
    }
    QString identity() const override { return m_model.identity(); }
    const QElapsedTimer* clock = nullptr;
    qint64 nanoseconds = 0;
    qint64 lastEnd = 0;

private:
    SentenceEmbedding& m_model;
};

// Gaps between the ticks of a 1 ms timer on the event loop: how long the
// thread went without processing events.
class StallMeter : public QObject {
public:
    struct Gap {
        qint64 start;
        qint64 length;
    };

    explicit StallMeter(const QElapsedTimer& clock)
        : m_clock(clock)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, &StallMeter::tick);
    }
    void start()
    {
        m_last = m_clock.nsecsElapsed();
        m_timer.start();
    }
    void stop()
    {
        tick();
        m_timer.stop();
    }
    // The longest gap that spent most of its time in [from, to).
    double longestMs(qint64 from = 0, qint64 to = std::numeric_limits<qint64>::max()) const
    {
        qint64 longest = 0;
        for (const Gap& gap : m_gaps) {
            const qint64 inside = std::min(gap.start + gap.length, to) - std::max(gap.start, from);
            if (2 * inside > gap.length)
                longest = std::max(longest, gap.length);
        }
        return longest / 1e6;
    }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_gaps.push_back({m_last, now - m_last});
        m_last = now;
    }

    const QElapsedTimer& m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    std::vector<Gap> m_gaps;
};

// The same meter on an event loop with nothing else to do for one second: the
// stalls the machine itself causes (other processes, timer slack).
void IdleEventLoop(benchmark::State& state)
{
    double stall = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        StallMeter meter(clock);
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        meter.start();
        loop.exec();
        meter.stop();
        stall = std::max(stall, meter.longestMs());
    }
    state.counters["max_stall_ms"] = stall;
}
BENCHMARK(IdleEventLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void ImportPdf300Pages(benchmark::State& state)
{
    QTemporaryDir dir;
    const QStringList words = novelWords();
    std::vector<QStringList> pages(pageCount);
    qsizetype next = 0;
    for (QStringList& page : pages) {
        for (int line = 0; line < linesPerPage; ++line) {
            QStringList lineWords;
            for (int w = 0; w < wordsPerLine; ++w, next = (next + 1) % words.size())
                lineWords.append(words[next]);
            page.append(lineWords.join(QLatin1Char(' ')));
        }
    }
    const QString pdfPath = dir.filePath(QStringLiteral("generated-300-pages.pdf"));
    if (!writeTestPdf(pdfPath, pages))
        qFatal("cannot write the benchmark PDF");

    QString name;
    const std::unique_ptr<SentenceEmbedding> embedding = benchEmbedding(&name);
    double read = 0, split = 0, embed = 0, store = 0, save = 0, total = 0, chunks = 0;
    double stall = 0, readStall = 0, chunkStall = 0, embedStall = 0, saveStall = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString storePath = dir.filePath(QStringLiteral("store-%1.sqlite").arg(run++));
        auto context = std::make_unique<StoreContext>();
        if (!context->open(storePath))
            qFatal("cannot open the benchmark store");
        auto* conversation = new Conversation(QStringLiteral("New Chat"));
        context->insert(conversation);
        context->save();

        QElapsedTimer clock;
        auto* timed = new TimedEmbedding(*embedding);
        timed->clock = &clock;
        EmbeddingService service([timed] { return std::unique_ptr<SentenceEmbedding>(timed); });
        DocumentImporter importer(service);
        qint64 splittingAt = 0, firstEmbeddingAt = 0, doneAt = 0;
        QObject::connect(&importer, &DocumentImporter::progressLabelChanged, [&] {
            const QString label = importer.progressLabel();
            if (label.startsWith(QLatin1String("Splitting")))
                splittingAt = clock.nsecsElapsed();
            else if (label.startsWith(QLatin1String("Embedding chunk 1 ")))
                firstEmbeddingAt = clock.nsecsElapsed();
            else if (label.isEmpty())
                doneAt = clock.nsecsElapsed();
        });
        StallMeter meter(clock);
        state.ResumeTiming();

        clock.start();
        meter.start();
        QCoro::waitFor(importer.importPDF(QUrl::fromLocalFile(pdfPath), conversation, context.get()));
        meter.stop();

        state.PauseTiming();
        if (!importer.lastError().isEmpty() || conversation->documents().size() != 1)
            qFatal("import failed: %s", qPrintable(importer.lastError()));
        read += splittingAt / 1e6;
        split += (firstEmbeddingAt - splittingAt) / 1e6;
        embed += timed->nanoseconds / 1e6;
        // Inserting the chunks (between the embedding calls), updatedAt and the final save.
        store += (doneAt - firstEmbeddingAt - timed->nanoseconds) / 1e6;
        total += doneAt / 1e6;
        save += (doneAt - timed->lastEnd) / 1e6;
        stall = std::max(stall, meter.longestMs());
        readStall = std::max(readStall, meter.longestMs(0, splittingAt));
        chunkStall = std::max(chunkStall, meter.longestMs(splittingAt, firstEmbeddingAt));
        embedStall = std::max(embedStall, meter.longestMs(firstEmbeddingAt, timed->lastEnd));
        saveStall = std::max(saveStall, meter.longestMs(timed->lastEnd));
        chunks = double(conversation->documents().first()->chunks().size());
        context.reset();
        QFile::remove(storePath);
        state.ResumeTiming();
    }
    const double runs = double(state.iterations());
    state.counters["read_ms"] = read / runs;
    state.counters["chunk_ms"] = split / runs;
    state.counters["embed_ms"] = embed / runs;
    state.counters["store_ms"] = store / runs;
    state.counters["save_ms"] = save / runs;
    state.counters["total_ms"] = total / runs;
    state.counters["max_stall_ms"] = stall;
    state.counters["stall_read_ms"] = readStall;
    state.counters["stall_chunk_ms"] = chunkStall;
    state.counters["stall_embed_ms"] = embedStall;
    state.counters["stall_save_ms"] = saveStall;
    state.counters["chunks"] = chunks;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = usage.ru_maxrss / 1024.0;
    state.SetLabel(name.toStdString());
}
BENCHMARK(ImportPdf300Pages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
