// Benchmarks of the model session. The sentence encoder is the one ONDREL_EMBEDDING_MODEL_DIR
// names, else the app's downloaded one; without one, passages come from full-text ranking alone.
// - BuildDocumentContext: the document context of a question for a conversation
//   with 5 attached documents of 1,000 200-word chunks each (about five 340-page
//   books), read from a SQLite store file: the question embedded, every chunk's
//   vector compared and the chunk texts ranked by BM25. The chunks' vectors are
//   random unit vectors of the encoder's dimension (choosing costs the same for any
//   values, and embedding 5,000 chunks would take minutes). /cold reads the records
//   from the file in the timed part, as the first question after opening does;
//   /warm has them loaded, as every later question.
// - SendToFirstToken/20Messages and /Document300Pages: the time from send() to
//   the first streamed token with a full-size generated model (the folder in
//   ONDREL_BENCH_MODEL, default /work/models/llama-3.2-3b-random), for a
//   conversation with 20 earlier messages, and for one with a single attached
//   300-page document (500 words a page, chunked and embedded as on import).
//   The time covers storing the messages, building the prompt (with the
//   document context), rendering the chat template, tokenizing, the whole
//   prompt pass and the first sampled token. The manager is released after the
//   first token (the reply stops at its next token and stores nothing more);
//   loading the model is outside the timed part. prompt_tokens is the length
//   of the tokenized input.
// - ConversationTurns/reuse:0 and /reuse:1: the first-token time of each of 20
//   turns of one conversation (one-line messages, replies of 40 tokens), with
//   every reply reading its whole prompt and with the conversation's state kept
//   between replies; each turn is printed to standard error as it ends.
// - DocumentQuestions/reuse:0 and /reuse:1: the same for 5 questions in a
//   conversation with a 30-page document attached (500 words a page).
// - ThreeConversationsMemory: the peak resident memory of the process after two
//   rounds of replies in three conversations of about 2,000 tokens each, against
//   the weights and the budget of kept states.
#include "documents/EmbeddingService.h"
#include "documents/TextChunker.h"
#include "llm/generation/ModelContainer.h"
#include "session/DocumentContext.h"
#include "session/ModelManager.h"
#include "session/PromptBuilder.h"
#include "session/ReplyGenerator.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "session/ConversationStates.h"

#include <sys/resource.h>

namespace {

const QString question = QStringLiteral("What does Anne think of Captain Wentworth's return to the neighbourhood?");

QStringList novelWords()
{
    QFile file(QStringLiteral(SESSION_PROSE_FIXTURE));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the prose fixture");
    return QString::fromUtf8(file.readAll()).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// `count` words of the novel from `next` on, wrapping around.
QString wordsFrom(const QStringList& words, qsizetype& next, int count)
{
    QStringList taken;
    for (int i = 0; i < count; ++i, next = (next + 1) % words.size())
        taken.append(words[next]);
    return taken.join(QLatin1Char(' '));
}

// A document whose text is `wordCount` words of the novel from `next` on,
// chunked into 200-word windows overlapping by 30 words and embedded; at most
// `maxChunks` chunks are kept.
// Points the shared embedding service at the benchmark's encoder, once.
void useBenchEncoder()
{
    static const bool done = [] {
        ModelManager::useEncoder();
        return true;
    }();
    (void)done;
}

// A random unit vector of `dimension` values.
std::vector<double> randomUnitVector(std::size_t dimension, uint64_t& state)
{
    std::vector<double> v(dimension);
    double norm = 0;
    for (double& x : v) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        x = double(int64_t(state >> 11) - (int64_t(1) << 52)) / double(int64_t(1) << 52);
        norm += x * x;
    }
    for (double& x : v)
        x /= std::sqrt(norm);
    return v;
}

MarlixDocument* addDocument(StoreContext& context, Conversation* conversation, const QString& fileName, int pages,
                            const QStringList& words, qsizetype& next, int wordCount, int maxChunks,
                            bool randomVectors = false)
{
    useBenchEncoder();
    auto* document = new MarlixDocument(fileName, pages);
    document->setConversation(conversation);
    document->setEmbeddingModel(EmbeddingService::shared().identity());
    context.insert(document);
    const QStringList chunks = chunkText(wordsFrom(words, next, wordCount), 200, 30);
    const std::size_t dimension = EmbeddingService::shared().embed(QStringLiteral("x")).value_or(std::vector<double>{}).size();
    uint64_t state = 17;
    for (qsizetype i = 0; i < chunks.size() && i < maxChunks; ++i) {
        const std::vector<double> vector = randomVectors
            ? randomUnitVector(dimension, state)
            : EmbeddingService::shared().embed(chunks[i]).value_or(std::vector<double>{});
        auto* chunk = new DocumentChunk(chunks[i], i, vector);
        document->appendChunk(chunk);
        context.insert(chunk);
    }
    return document;
}

void BuildDocumentContext(benchmark::State& state)
{
    const bool cold = state.range(0) == 0;
    QTemporaryDir dir;
    const QString storePath = dir.filePath(QStringLiteral("store.sqlite"));
    const QStringList words = novelWords();
    qsizetype next = 0;
    QUuid id;
    {
        StoreContext context;
        if (!context.open(storePath))
            qFatal("cannot open the benchmark store");
        auto* conversation = new Conversation(QStringLiteral("Five books"));
        context.insert(conversation);
        id = conversation->id();
        // 1,000 windows of 200 words advancing by 170 need 170,030 words.
        for (int d = 0; d < 5; ++d)
            addDocument(context, conversation, QStringLiteral("book-%1.pdf").arg(d + 1), 340, words, next, 170'030,
                        1000, true);
        context.save();
    }

    qsizetype length = 0, chunks = 0;
    EmbeddingService::shared().isAvailable();  // loaded once for the process, as in the app
    std::unique_ptr<StoreContext> context;
    Conversation* conversation = nullptr;
    const auto open = [&] {
        context = std::make_unique<StoreContext>();
        context->open(storePath);
        conversation = context->conversation(id);
    };
    open();
    for (const MarlixDocument* document : conversation->documents())
        chunks += document->chunks().size();
    if (chunks != 5000)
        qFatal("expected 5,000 chunks");
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            open();
            state.ResumeTiming();
        }
        const QString text = DocumentContext::build(question, conversation);
        length = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    state.counters["chunks"] = double(chunks);
    state.counters["context_chars"] = double(length);
    state.SetLabel(EmbeddingService::shared().isAvailable() ? "cosine and BM25" : "BM25 alone (no encoder)");
}
BENCHMARK(BuildDocumentContext)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

QString benchModel()
{
    const QString dir = qEnvironmentVariable("ONDREL_BENCH_MODEL", QStringLiteral("/work/models/llama-3.2-3b-random"));
    return dir;
}

// arg 0: 20 earlier messages; arg 1: one attached 300-page document.
void SendToFirstToken(benchmark::State& state)
{
    const QString modelDir = benchModel();
    if (!QFileInfo::exists(modelDir + QStringLiteral("/config.json"))) {
        state.SkipWithError("no full-size model (set ONDREL_BENCH_MODEL)");
        return;
    }
    const bool withDocument = state.range(0) == 1;
    QTemporaryDir dir;
    StoreContext context;
    if (!context.open(dir.filePath(QStringLiteral("store.sqlite"))))
        qFatal("cannot open the benchmark store");
    const QStringList words = novelWords();
    qsizetype next = 0;

    MarlixDocument* document = nullptr;
    if (withDocument) {
        auto* holder = new Conversation(QStringLiteral("holder"));
        context.insert(holder);
        document =
            addDocument(context, holder, QStringLiteral("novel-300-pages.pdf"), 300, words, next, 300 * 500, 1 << 30);
        context.save();
    }
    const auto newConversation = [&] {
        auto* conversation = new Conversation(QStringLiteral("New Chat"));
        context.insert(conversation);
        if (withDocument) {
            document->setConversation(conversation);
            context.save();
            return conversation;
        }
        // 10 exchanges: a 25-word question and a 120-word answer each.
        QDateTime moment = QDateTime::currentDateTimeUtc().addSecs(-3600);
        qsizetype from = 0;
        for (int i = 0; i < 10; ++i) {
            conversation->appendMessage(new ChatMessage(MessageRole::User, wordsFrom(words, from, 25), moment));
            moment = moment.addSecs(30);
            conversation->appendMessage(new ChatMessage(MessageRole::Assistant, wordsFrom(words, from, 120), moment));
            moment = moment.addSecs(30);
        }
        context.save();
        return conversation;
    };

    // The input length, from the same prompt the manager builds.
    double promptTokens = 0;
    {
        Conversation* probe = newConversation();
        probe->appendMessage(new ChatMessage(MessageRole::User, question, QDateTime::currentDateTimeUtc()));
        const std::string prompt = PromptBuilder::build(probe, question).toStdString();
        const auto container = llm::loadModelContainer(modelDir.toStdString());
        promptTokens = double(
            container->perform([&](llm::LoadedModel& model) { return model.prepareInput(prompt).size(); }).get());
    }

    for (auto _ : state) {
        Conversation* conversation = newConversation();
        auto manager = std::make_unique<ModelManager>();
        manager->setLocalModelDirectory(modelDir);
        QCoro::waitFor(manager->loadModel());
        if (!manager->loadState().isReady()) {
            state.SkipWithError(qPrintable(manager->loadState().error()));
            return;
        }
        QElapsedTimer timer;
        double seconds = -1;
        QObject::connect(manager.get(), &ModelManager::streamingTextChanged, manager.get(), [&] {
            if (seconds < 0 && !manager->streamingText().isEmpty())
                seconds = double(timer.nsecsElapsed()) / 1e9;
        });
        timer.start();
        QCoro::Task<> reply = manager->send(question, conversation, &context);
        while (seconds < 0 && manager->isGenerating())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        manager.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        if (seconds < 0) {
            state.SkipWithError("the reply ended without a token");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["prompt_tokens"] = promptTokens;
}
BENCHMARK(SendToFirstToken)
    ->ArgName("document")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

// A store file in a temporary folder and the novel's words, for a benchmark that needs
// the full-size model.
struct BenchStore {
    QTemporaryDir dir;
    StoreContext context;
    QStringList words;

    // False (the benchmark skipped) without the model.
    bool ready(benchmark::State& state)
    {
        if (!QFileInfo::exists(benchModel() + QStringLiteral("/config.json"))) {
            state.SkipWithError("no full-size model (set ONDREL_BENCH_MODEL)");
            return false;
        }
        if (!context.open(dir.filePath(QStringLiteral("store.sqlite"))))
            qFatal("cannot open the benchmark store");
        words = novelWords();
        return true;
    }
};

// Loads the benchmark model, with replies of 40 tokens and the conversations' states kept
// in memory (no files) or not at all.
void loadBenchManager(ModelManager& manager, bool reuse)
{
    manager.replies().setConversationStates(
        reuse ? std::make_shared<ConversationStates>(ConversationStateCache::defaultBudget(), QString(), 0) : nullptr);
    manager.replies().setReplyTokenLimit(39);
    manager.setLocalModelDirectory(benchModel());
    QCoro::waitFor(manager.loadModel());
    if (!manager.loadState().isReady())
        qFatal("cannot load the benchmark model: %s", qPrintable(manager.loadState().error()));
}

// The first-token time of each message sent in turn to a conversation, with or without
// the conversation's state kept between replies (in memory only: no files); each turn is
// printed to standard error as it ends, the turns are long.
std::vector<double> turnTimes(StoreContext& context, Conversation* conversation, const QStringList& messages,
                              bool reuse, const char* what)
{
    ModelManager manager;
    loadBenchManager(manager, reuse);
    QElapsedTimer timer;
    double seconds = -1;
    QObject::connect(&manager, &ModelManager::streamingTextChanged, &manager, [&] {
        if (seconds < 0 && !manager.streamingText().isEmpty())
            seconds = double(timer.nsecsElapsed()) / 1e9;
    });
    std::fprintf(stderr, "%s, reuse %s: turn, first-token seconds, prompt tokens, reused tokens\n", what,
                 reuse ? "on" : "off");
    std::vector<double> times;
    for (const QString& message : messages) {
        seconds = -1;
        timer.start();
        QCoro::waitFor(manager.send(message, conversation, &context));
        times.push_back(seconds);
        const ReplyStatistics statistics = manager.replies().lastReplyStatistics();
        std::fprintf(stderr, "  %2zu  %7.2f  %6zu  %6zu\n", times.size(), seconds, statistics.promptTokens,
                     statistics.reusedTokens);
    }
    return times;
}

// Sends `messages` in turn to a new conversation, with a document of `pages` pages
// attached when pages > 0; arg 0: without reuse, arg 1: with it.
void runTurns(benchmark::State& state, const char* what, const QStringList& messages, int pages)
{
    BenchStore store;
    if (!store.ready(state))
        return;
    for (auto _ : state) {
        auto* conversation = new Conversation(QStringLiteral("New Chat"));
        store.context.insert(conversation);
        qsizetype next = 0;
        if (pages > 0)
            addDocument(store.context, conversation, QStringLiteral("persuasion-%1-pages.pdf").arg(pages), pages,
                        store.words, next, pages * 500, 1 << 30);
        store.context.save();
        const std::vector<double> times = turnTimes(store.context, conversation, messages, state.range(0) == 1, what);
        for (std::size_t i = 0; i < times.size(); ++i)
            state.counters["turn" + std::to_string(i + 1) + "_s"] = times[i];
        state.SetIterationTime(times.back());
    }
}

void ConversationTurns(benchmark::State& state)
{
    const QStringList words = novelWords();
    qsizetype next = 0;
    QStringList messages;
    for (int i = 0; i < 20; ++i)
        messages.append(wordsFrom(words, next, 12) + QLatin1Char('?'));
    runTurns(state, "20 turns", messages, 0);
}
BENCHMARK(ConversationTurns)
    ->ArgName("reuse")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

void DocumentQuestions(benchmark::State& state)
{
    const QStringList questions = {
        question,
        QStringLiteral("Who is Sir Walter Elliot and why must he leave Kellynch Hall?"),
        QStringLiteral("What happened between Anne and Frederick Wentworth eight years ago?"),
        QStringLiteral("How does Lady Russell advise Anne?"),
        QStringLiteral("What do the Musgroves think of the Crofts?"),
    };
    runTurns(state, "5 questions on a 30-page document", questions, 30);
}
BENCHMARK(DocumentQuestions)
    ->ArgName("reuse")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

void ThreeConversationsMemory(benchmark::State& state)
{
    BenchStore store;
    if (!store.ready(state))
        return;
    StoreContext& context = store.context;
    const QStringList& words = store.words;
    for (auto _ : state) {
        ModelManager manager;
        loadBenchManager(manager, true);
        std::vector<Conversation*> conversations;
        qsizetype next = 0;
        for (int c = 0; c < 3; ++c) {
            auto* conversation = new Conversation(QStringLiteral("New Chat"));
            context.insert(conversation);
            // 12 exchanges of a 12-word question and a 110-word answer: about 2,000 tokens
            QDateTime moment = QDateTime::currentDateTimeUtc().addSecs(-3600);
            for (int i = 0; i < 12; ++i) {
                conversation->appendMessage(new ChatMessage(MessageRole::User, wordsFrom(words, next, 12), moment));
                moment = moment.addSecs(30);
                conversation->appendMessage(
                    new ChatMessage(MessageRole::Assistant, wordsFrom(words, next, 110), moment));
                moment = moment.addSecs(30);
            }
            conversations.push_back(conversation);
        }
        context.save();
        std::size_t promptTokens = 0;
        for (int round = 0; round < 2; ++round)
            for (Conversation* conversation : conversations) {
                QCoro::waitFor(manager.send(wordsFrom(words, next, 10) + QLatin1Char('?'), conversation, &context));
                promptTokens = std::max(promptTokens, manager.replies().lastReplyStatistics().promptTokens);
            }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        qint64 weights = 0;
        for (const QFileInfo& file : QDir(benchModel()).entryInfoList({QStringLiteral("*.safetensors")}, QDir::Files))
            weights += file.size();
        const double peak = double(usage.ru_maxrss) * 1024.0;
        state.counters["prompt_tokens"] = double(promptTokens);
        state.counters["peak_rss_MB"] = peak / 1e6;
        state.counters["weights_MB"] = double(weights) / 1e6;
        state.counters["above_weights_MB"] = (peak - double(weights)) / 1e6;
        state.counters["kept_states_MB"] = double(manager.replies().conversationStates()->memory().bytes()) / 1e6;
        state.counters["budget_MB"] = double(manager.replies().conversationStates()->memory().budget()) / 1e6;
    }
}
BENCHMARK(ThreeConversationsMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
