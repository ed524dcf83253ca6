// Benchmarks of the window (run under a display, e.g. xvfb-run):
//  - start-up to the first frame: the store opened, the QML window built and its first frame
//    swapped, with an empty store and with 2,000 conversations; also to the first frame of the
//    conversation interface once the model (a small generated one) is ready;
//  - frame times while a reply streams into a conversation of 10 and of 1,000 messages (the list
//    is lazy, so they must not grow with the conversation);
//  - typing a search over 2,000 conversations of 50 messages: the longest time the GUI thread
//    did not turn its event loop, and the time from the last key to the filtered list.
//
// ONDREL_BENCH_MODEL_DIR names the model folder (default: the window tests' generated model).

#include "app/ApplicationSetup.h"
#include "session/ModelManager.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/StoreContext.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <vector>

Q_IMPORT_QML_PLUGIN(OndrelPlugin)

namespace {

using Clock = std::chrono::steady_clock;

QTemporaryDir* g_directory = nullptr;

QString modelDirectory()
{
    const QString fromEnvironment = qEnvironmentVariable("ONDREL_BENCH_MODEL_DIR");
    return fromEnvironment.isEmpty() ? QStringLiteral(ONDREL_BENCH_DEFAULT_MODEL_DIR) : fromEnvironment;
}

// Runs the event loop until `done` holds or `timeoutMs` passes.
template <typename Predicate>
bool waitFor(Predicate done, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A store file with `conversations` conversations of `messages` messages each, made once.
QString storeWith(int conversations, int messages)
{
    static std::map<std::pair<int, int>, QString> made;
    const auto key = std::make_pair(conversations, messages);
    if (made.count(key))
        return made[key];
    const QString path = g_directory->filePath(QStringLiteral("store-%1-%2.sqlite").arg(conversations).arg(messages));
    StoreContext context;
    context.open(path);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int c = 0; c < conversations; ++c) {
        auto* conversation = new Conversation(QStringLiteral("Conversation %1 about something worth keeping").arg(c));
        conversation->setUpdatedAt(now.addSecs(-60 * c));
        context.insert(conversation);
        for (int m = 0; m < messages; ++m) {
            const MessageRole role = m % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
            conversation->appendMessage(
                new ChatMessage(role,
                                // Only the last ten have text: the prompt holds only non-empty messages, so the
                                // reply starts as soon in a conversation of 1,000 as in one of 10, while the list
                                // still has a row ("…") for every message.
                                m < messages - 10 ? QString()
                                                  : QStringLiteral("Message %1, with **Markdown** in it.").arg(m),
                                now.addSecs(-100000 + m)));
        }
    }
    context.save();
    made[key] = path;
    return path;
}

struct Window {
    StoreContext context;
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    QObject* controller = nullptr;

    bool open(const QString& storePath, const QString& model)
    {
        context.open(storePath);
        engine.setInitialProperties({{QStringLiteral("context"), QVariant::fromValue(&context)},
                                     {QStringLiteral("localModelDirectory"), model}});
        engine.load(QUrl(mainWindowUrl()));
        if (engine.rootObjects().isEmpty())
            return false;
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        QObject* content = window ? window->property("content").value<QObject*>() : nullptr;
        controller = content ? content->property("controller").value<QObject*>() : nullptr;
        return controller != nullptr;
    }
    ModelManager* manager() const { return controller->property("manager").value<ModelManager*>(); }
    bool showsConversations() const
    {
        return controller->property("screen").toInt() == 3;  // ContentController::Screen::Conversations
    }
};

// Start-up to the first frame. Arguments: conversations in the store; 1 to wait for the first
// frame of the conversation interface with the model ready (else the first frame of all, the
// consent screen).
void BM_StartupToFirstFrame(benchmark::State& state)
{
    const int conversations = int(state.range(0));
    const bool ready = state.range(1) != 0;
    const QString path = storeWith(conversations, 0);
    QSettings().remove(ModelManager::consentDefaultsKey);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Window w;
        if (!w.open(path, ready ? modelDirectory() : QString())) {
            state.SkipWithError("the window did not open");
            return;
        }
        bool swapped = false;
        bool wanted = !ready;
        QObject::connect(
            w.window, &QQuickWindow::frameSwapped, w.window, [&] { swapped = wanted; }, Qt::QueuedConnection);
        if (ready) {
            if (!waitFor([&] { return w.showsConversations(); })) {
                state.SkipWithError("the model did not become ready");
                return;
            }
            wanted = true;
            w.window->update();
        }
        if (!waitFor([&] { return swapped; })) {
            state.SkipWithError("no frame");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_StartupToFirstFrame)
    ->ArgNames({"conversations", "ready"})
    ->Args({0, 0})
    ->Args({2000, 0})
    ->Args({0, 1})
    ->Args({2000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Frame times while a reply streams into the open conversation. Argument: its number of messages.
void BM_StreamingFrameTime(benchmark::State& state)
{
    const int messages = int(state.range(0));
    // Written from the render thread; declared before the window so they outlive it.
    std::mutex mutex;
    std::vector<Clock::time_point> swaps;
    std::vector<double> renderMs;
    Clock::time_point syncStart;
    Clock::time_point firstToken;
    bool streaming = false;
    int tokens = 0;
    Window w;
    if (!w.open(storeWith(1, messages), modelDirectory()) || !waitFor([&] { return w.showsConversations(); })) {
        state.SkipWithError("the window did not become ready");
        return;
    }
    auto* conversation = w.controller->property("selectedConversation").value<Conversation*>();
    if (!conversation) {
        state.SkipWithError("no conversation selected");
        return;
    }
    waitFor([] { return false; }, 500);  // first frames and the list's layout

    QObject::connect(
        w.window, &QQuickWindow::beforeSynchronizing, w.window,
        [&] {
            std::lock_guard lock(mutex);
            syncStart = Clock::now();
        },
        Qt::DirectConnection);
    QObject::connect(
        w.window, &QQuickWindow::frameSwapped, w.window,
        [&] {
            std::lock_guard lock(mutex);
            const Clock::time_point now = Clock::now();
            if (!streaming)
                return;  // only the frames of a streaming reply count
            swaps.push_back(now);
            if (syncStart > firstToken)
                renderMs.push_back(std::chrono::duration<double, std::milli>(now - syncStart).count());
        },
        Qt::DirectConnection);
    QObject::connect(w.manager(), &ModelManager::streamingTextChanged, w.window, [&] {
        std::lock_guard lock(mutex);
        if (!streaming && w.manager()->isGenerating() && !w.manager()->streamingText().isEmpty()) {
            streaming = true;
            firstToken = Clock::now();
        }
        ++tokens;
    });

    std::vector<double> intervals;
    std::vector<double> renders;
    double generatingSeconds = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            swaps.clear();
            renderMs.clear();
        }
        const Clock::time_point start = Clock::now();
        w.manager()->send(QStringLiteral("Tell me a story about the sea"), conversation, &w.context);
        waitFor([&] { return w.manager()->isGenerating(); }, 5000);
        waitFor([&] { return !w.manager()->isGenerating(); }, 300000);
        {
            std::lock_guard lock(mutex);
            streaming = false;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        generatingSeconds += seconds;
        state.SetIterationTime(seconds);
        std::lock_guard lock(mutex);
        for (std::size_t i = 1; i < swaps.size(); ++i)
            intervals.push_back(std::chrono::duration<double, std::milli>(swaps[i] - swaps[i - 1]).count());
        renders.insert(renders.end(), renderMs.begin(), renderMs.end());
    }
    const auto mean = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    };
    const auto percentile = [](std::vector<double> v, double p) {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
    };
    state.counters["tokens_per_s"] = double(tokens) / generatingSeconds;
    state.counters["frames"] = double(intervals.size());
    state.counters["frame_interval_mean_ms"] = mean(intervals);
    state.counters["frame_interval_p95_ms"] = percentile(intervals, 0.95);
    state.counters["frame_interval_max_ms"] = percentile(intervals, 1.0);
    state.counters["sync_to_swap_mean_ms"] = mean(renders);
    state.counters["sync_to_swap_p95_ms"] = percentile(renders, 0.95);
}
BENCHMARK(BM_StreamingFrameTime)
    ->ArgName("messages")
    ->Arg(10)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

// A store of 2,000 conversations of 50 messages (100,000), each message naming one of 200 topics
// and one of 50 items, made once.
QString searchStore()
{
    const QString path = g_directory->filePath(QStringLiteral("search-store.sqlite"));
    if (QFileInfo::exists(path))
        return path;
    StoreContext context;
    context.open(path);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int c = 0; c < 2000; ++c) {
        auto* conversation = new Conversation(QStringLiteral("Conversation %1").arg(c));
        conversation->setUpdatedAt(now.addSecs(-60 * c));
        context.insert(conversation);
        for (int m = 0; m < 50; ++m)
            conversation->appendMessage(
                new ChatMessage(m % 2 ? MessageRole::Assistant : MessageRole::User,
                                QStringLiteral(
                                    "About topic%1 and item%2: a message of ordinary length with a few words.")
                                    .arg(c % 200)
                                    .arg(m % 50),
                                now.addSecs(-100000 + m)));
        if (c % 100 == 99)
            context.save();
    }
    context.save();
    return path;
}

// While it lives: the longest time the GUI thread went without turning its event loop.
struct StallMeter {
    StallMeter()
    {
        QObject::connect(&heartbeat, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(now - lastTurn).count());
            lastTurn = now;
        });
        heartbeat.start(0);
    }
    QTimer heartbeat;
    Clock::time_point lastTurn = Clock::now();
    double longestMs = 0;
};

// Typing "topic17 item3" into the search field, one key every 80 ms.
void BM_SearchWhileTyping(benchmark::State& state)
{
    Window w;
    if (!w.open(searchStore(), modelDirectory()) || !waitFor([&] { return w.showsConversations(); })) {
        state.SkipWithError("the window did not become ready");
        return;
    }
    QObject* field = w.window->findChild<QObject*>(QStringLiteral("searchField"));
    QObject* list = w.window->findChild<QObject*>(QStringLiteral("conversationList"));
    if (!field || !list) {
        state.SkipWithError("no search field");
        return;
    }
    waitFor([] { return false; }, 500);
    const QString typed = QStringLiteral("topic17 item3");
    double longestStall = 0, toResults = 0, idleStall = 0;
    // The same time with a repaint every 80 ms and no typing: what drawing a frame alone costs
    // here (under Xvfb the scene is drawn in software).
    {
        const StallMeter idle;
        for (qsizetype i = 1; i <= typed.size(); ++i) {
            w.window->update();
            waitFor([] { return false; }, 80);
        }
        idleStall = idle.longestMs;
    }
    for (auto _ : state) {
        field->setProperty("text", QString());
        waitFor([&] { return list->property("count").toInt() == 2000; });
        const StallMeter typing;
        for (qsizetype i = 1; i <= typed.size(); ++i) {
            field->setProperty("text", typed.left(i));
            waitFor([] { return false; }, 80);
        }
        const Clock::time_point lastKey = Clock::now();
        // Words are matched as prefixes: topic17 and topic170-179 name 110 of the 2,000
        // conversations, and every conversation has a message naming item3.
        if (!waitFor([&] { return list->property("count").toInt() == 110; }, 10000)) {
            state.SkipWithError("the search did not finish");
            return;
        }
        toResults += std::chrono::duration<double, std::milli>(Clock::now() - lastKey).count();
        longestStall = std::max(longestStall, typing.longestMs);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - lastKey).count());
    }
    state.counters["longest_stall_ms"] = longestStall;
    state.counters["idle_longest_stall_ms"] = idleStall;
    state.counters["last_key_to_results_ms"] = benchmark::Counter(toResults, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchWhileTyping)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir directory;
    g_directory = &directory;
    // Settings, store and caches of the benchmark stay in its own folder.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const QString path = directory.filePath(QString::fromLatin1(name).toLower());
        QDir().mkpath(path);
        qputenv(name, path.toUtf8());
    }
    qputenv("ONDREL_HUB_ENDPOINT", "http://127.0.0.1:9");  // never reached: no consent, or a local model
    QGuiApplication app(argc, argv);
    setUpApplication();
    {
        // One window first, so no benchmark pays for the one-time loading of QML and fonts.
        Window warmUp;
        warmUp.open(storeWith(0, 0), QString());
        waitFor([] { return false; }, 500);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
