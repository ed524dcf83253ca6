// Benchmarks of the model session:
// - BuildDocumentContext: the document context of a question for a conversation
//   with 5 attached documents of 1,000 embedded 200-word chunks each, read from a
//   SQLite store file (the records are loaded once, before timing, as in the app
//   after the first question).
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
#include "documents/EmbeddingService.h"
#include "documents/TextChunker.h"
#include "llm/generation/ModelContainer.h"
#include "session/ModelManager.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/ModelContext.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>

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
MarlixDocument* addDocument(ModelContext& context, Conversation* conversation, const QString& fileName, int pages,
                            const QStringList& words, qsizetype& next, int wordCount, int maxChunks)
{
    auto* document = new MarlixDocument(fileName, pages);
    document->setConversation(conversation);
    context.insert(document);
    const QStringList chunks = chunkText(wordsFrom(words, next, wordCount), 200, 30);
    for (qsizetype i = 0; i < chunks.size() && i < maxChunks; ++i) {
        const std::optional<std::vector<double>> vector = EmbeddingService::shared().embed(chunks[i]);
        if (!vector)
            qFatal("no embedding for a chunk");
        auto* chunk = new DocumentChunk(chunks[i], i, *vector);
        document->appendChunk(chunk);
        context.insert(chunk);
    }
    return document;
}

void BuildDocumentContext(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString storePath = dir.filePath(QStringLiteral("store.sqlite"));
    const QStringList words = novelWords();
    qsizetype next = 0;
    QUuid id;
    {
        ModelContext context;
        if (!context.open(storePath))
            qFatal("cannot open the benchmark store");
        auto* conversation = new Conversation(QStringLiteral("Five books"));
        context.insert(conversation);
        id = conversation->id();
        // 1,000 windows of 200 words advancing by 170 need 170,030 words.
        for (int d = 0; d < 5; ++d)
            addDocument(context, conversation, QStringLiteral("book-%1.pdf").arg(d + 1), 340, words, next, 170'030,
                        1000);
        context.save();
    }

    ModelContext context;
    context.open(storePath);
    Conversation* conversation = context.conversation(id);
    ModelManager manager;
    qsizetype chunks = 0;
    for (const MarlixDocument* document : conversation->documents())
        chunks += document->chunks().size();
    if (chunks != 5000)
        qFatal("expected 5,000 chunks");
    qsizetype length = 0;
    for (auto _ : state) {
        const QString text = manager.buildDocumentContext(question, conversation);
        length = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    state.counters["chunks"] = double(chunks);
    state.counters["context_chars"] = double(length);
}
BENCHMARK(BuildDocumentContext)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
    ModelContext context;
    if (!context.open(dir.filePath(QStringLiteral("store.sqlite"))))
        qFatal("cannot open the benchmark store");
    const QStringList words = novelWords();
    qsizetype next = 0;

    MarlixDocument* document = nullptr;
    if (withDocument) {
        auto* holder = new Conversation(QStringLiteral("holder"));
        context.insert(holder);
        document = addDocument(context, holder, QStringLiteral("novel-300-pages.pdf"), 300, words, next, 300 * 500,
                               1 << 30);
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
        const std::string prompt = ModelManager().buildPrompt(probe, question).toStdString();
        const auto container = llm::loadModelContainer(modelDir.toStdString());
        promptTokens = double(
            container->perform([&](llm::ModelContext& model) { return model.prepareInput(prompt).size(); }).get());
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

} // namespace
