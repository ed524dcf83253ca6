// TypingQuestions/typing_s:T/read_ahead:R: five questions asked in turn about two real PDFs
// attached to one conversation (the PDFs in ONDREL_BENCH_PDFS, separated by ':', default
// pdflatex-4-pages.pdf and multicolumn.pdf of the shared test files), each typed over T
// seconds before Return, with reading while typing off (R = 0) or on (R = 1). The model is
// the folder in ONDREL_BENCH_MODEL; replies are greedy and 40 tokens long; states are kept in
// memory (no files), within 3 GiB. Typing is simulated on the event loop: the question grows a character at
// a time, 60 ms a key, and what is left of T goes to three pauses, after the first word and
// at a third and two thirds of the question; Return comes right after the last key. Reported
// per question, on standard error and as counters: the first-token time after Return
// (q<N>_s), the prompt's tokens, how many the reply found read, and with R = 1 how many
// tokens the reads while typing read and whether the last read had finished at Return.
// TypingQuestionsSettled does the same with R = 1 but presses Return only once the read of
// the whole typed question has finished: the first-token time when the passages read are
// those of the final question.
#include "documents/DocumentImporter.h"
#include "session/ConversationStates.h"
#include "session/ModelManager.h"
#include "session/ReplyGenerator.h"
#include "session/TypingReadAhead.h"
#include "store/Conversation.h"
#include "store/StoreContext.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

const QStringList typedQuestions = {
    QStringLiteral("What does the blind text say about the letters of the alphabet?"),
    QStringLiteral("What is the two-column document about, and who wrote it?"),
    QStringLiteral("Is there any information in the text without a meaning?"),
    QStringLiteral("Which Latin words open the abstract of the two-column document?"),
    QStringLiteral("What does the blind text say about the original language and the font?"),
};

QStringList benchPdfs()
{
    const QString chosen = qEnvironmentVariable("ONDREL_BENCH_PDFS");
    if (!chosen.isEmpty())
        return chosen.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return {QStringLiteral("/work/shared/testdata/pdfs/pdflatex-4-pages.pdf"),
            QStringLiteral("/work/shared/testdata/pdfs/multicolumn.pdf")};
}

QString typingBenchModel()
{
    return qEnvironmentVariable("ONDREL_BENCH_MODEL", QStringLiteral("/work/models/llama-3.2-3b-random"));
}

void runEventsFor(double seconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.nsecsElapsed() < qint64(seconds * 1e9)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
}

// Types `text` into the conversation's field over `seconds`, as the header says.
void typeQuestion(ModelManager& manager, Conversation* conversation, const QString& text, double seconds)
{
    constexpr double key = 0.06;
    const qsizetype firstSpace = text.indexOf(QLatin1Char(' '));
    const qsizetype pausesAt[] = {firstSpace, text.size() / 3, 2 * text.size() / 3};
    const double pause = std::max(0.0, (seconds - key * double(text.size())) / 3.0);
    for (qsizetype i = 1; i <= text.size(); ++i) {
        manager.typedTextChanged(conversation, text.left(i));
        runEventsFor(key);
        if (std::find(std::begin(pausesAt), std::end(pausesAt), i) != std::end(pausesAt))
            runEventsFor(pause);
    }
}

void runTypingQuestions(benchmark::State& state, bool readAhead, bool settle)
{
    const QString modelDir = typingBenchModel();
    if (!QFileInfo::exists(modelDir + QStringLiteral("/config.json"))) {
        state.SkipWithError("no full-size model (set ONDREL_BENCH_MODEL)");
        return;
    }
    const double typingSeconds = double(state.range(0));
    for (auto _ : state) {
        QTemporaryDir dir;
        StoreContext context;
        if (!context.open(dir.filePath(QStringLiteral("store.sqlite"))))
            qFatal("cannot open the benchmark store");
        ModelManager::useEncoder();
        auto* conversation = new Conversation(QStringLiteral("New Chat"));
        context.insert(conversation);
        context.save();
        DocumentImporter importer;
        for (const QString& pdf : benchPdfs()) {
            QCoro::Task<> importing = importer.importPDF(QUrl::fromLocalFile(pdf), conversation, &context);
            QCoro::waitFor(importing);
        }
        if (conversation->documents().size() != benchPdfs().size()) {
            state.SkipWithError("a PDF could not be imported");
            return;
        }

        ModelManager manager;
        // The kept state of one such conversation must fit: 5,500 tokens of the 1.7B model's
        // cache (32 key/value heads) take 1.1 GB, 14,500 of the 3B shape's (in the generated
        // model's coarser vocabulary) 1.6 GB, both over the app's 1 GiB.
        manager.replies().setConversationStates(std::make_shared<ConversationStates>(
            std::max(ConversationStateCache::defaultBudget(), std::size_t(3) << 30), QString(), 0));
        manager.replies().setReplyTokenLimit(39);
        manager.replies().setSampling(0.0f, 1);
        manager.readAhead().setEnabled(readAhead);
        manager.readAhead().setOnBatteryCheck([] { return false; });
        manager.setLocalModelDirectory(modelDir);
        QCoro::waitFor(manager.loadModel());
        if (!manager.loadState().isReady()) {
            state.SkipWithError(qPrintable(manager.loadState().error()));
            return;
        }
        std::size_t readWhileTyping = 0;
        QObject::connect(&manager.readAhead(), &TypingReadAhead::readEnded, &manager,
                         [&] { readWhileTyping += manager.readAhead().lastRead().readTokens; });
        QElapsedTimer timer;
        double seconds = -1;
        QObject::connect(&manager, &ModelManager::streamingTextChanged, &manager, [&] {
            if (seconds < 0 && !manager.streamingText().isEmpty())
                seconds = double(timer.nsecsElapsed()) / 1e9;
        });
        std::fprintf(stderr,
                     "typing %.0f s, reading while typing %s%s: question, first-token seconds, prompt tokens, "
                     "reused tokens, tokens read while typing, last read finished\n",
                     typingSeconds, readAhead ? "on" : "off", settle ? ", Return once read" : "");
        double total = 0;
        for (int q = 0; q < typedQuestions.size(); ++q) {
            readWhileTyping = 0;
            typeQuestion(manager, conversation, typedQuestions[q], typingSeconds);
            if (settle) {
                runEventsFor(TypingReadAhead::defaultPauseMilliseconds / 1000.0 + 0.05);
                while (manager.readAhead().isReading())
                    runEventsFor(0.01);
            }
            const bool finished = !manager.readAhead().isReading();
            seconds = -1;
            timer.start();
            QCoro::Task<> sending = manager.send(typedQuestions[q], conversation, &context);
            manager.typedTextChanged(conversation, QString());  // the field is emptied
            QCoro::waitFor(sending);
            const ReplyStatistics statistics = manager.replies().lastReplyStatistics();
            std::fprintf(stderr, "  %d  %7.2f  %6zu  %6zu  %6zu  %s\n", q + 1, seconds, statistics.promptTokens,
                         statistics.reusedTokens, readWhileTyping, finished ? "yes" : "no");
            state.counters["q" + std::to_string(q + 1) + "_s"] = seconds;
            total += seconds;
        }
        state.counters["mean_s"] = total / double(typedQuestions.size());
        state.SetIterationTime(total);
    }
}

void TypingQuestions(benchmark::State& state)
{
    runTypingQuestions(state, state.range(1) == 1, false);
}
BENCHMARK(TypingQuestions)
    ->ArgNames({"typing_s", "read_ahead"})
    ->ArgsProduct({{5, 15, 30}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

void TypingQuestionsSettled(benchmark::State& state)
{
    runTypingQuestions(state, true, true);
}
BENCHMARK(TypingQuestionsSettled)
    ->ArgName("typing_s")
    ->Arg(5)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
