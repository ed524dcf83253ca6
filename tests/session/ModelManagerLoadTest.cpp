#include "LoopbackHub.h"
#include "SessionTestSupport.h"

#include "session/ModelLoader.h"
#include "session/ModelManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Every value loadState takes, in order.
class LoadStateRecorder {
public:
    explicit LoadStateRecorder(ModelManager& manager)
    {
        QObject::connect(&manager, &ModelManager::loadStateChanged, &manager,
                         [this, &manager] { states.push_back(manager.loadState()); });
    }
    std::vector<LoadState> states;
};

void reportFromAnotherThread(const LoadProgressReporter& reporter, double completed, double total, double fraction)
{
    std::thread([&] { reporter(completed, total, fraction); }).join();
}

}  // namespace

// The manager against a loopback hub that serves an empty repository under the
// model's id, with its own settings and cache (QStandardPaths test mode).
class ModelManagerLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QSettings().remove(ModelManager::consentDefaultsKey);
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
        qunsetenv("ONDREL_MODEL_REPO");  // the default repository
        ASSERT_TRUE(m_emptyRepository.isValid());
        m_hub = std::make_unique<hubtest::LoopbackHub>(ModelManager::defaultRepositoryID.toStdString(),
                                                       m_emptyRepository.path().toStdString());
        qputenv("ONDREL_HUB_ENDPOINT", QByteArray::fromStdString(m_hub->endpoint()));
    }

    void TearDown() override
    {
        qunsetenv("ONDREL_HUB_ENDPOINT");
        QSettings().remove(ModelManager::consentDefaultsKey);
    }

    QTemporaryDir m_emptyRepository;
    std::unique_ptr<hubtest::LoopbackHub> m_hub;
};

// start() loads only with consent, and consent recorded once survives the manager that
// recorded it. Without it, start awaits it and touches neither the network nor the disk; with
// it, the attempt begins at "Preparing..." and, as the repository lists no files, ends in an
// error (there is nothing the runtime can load).
TEST_F(ModelManagerLoadTest, StartLoadsOnlyWithRecordedConsent)
{
    struct Case {
        const char* name;
        bool consentRecorded;
        LoadState first;
        LoadState::Kind outcome;
        int listingRequests;
    };
    const Case cases[] = {
        {"without consent", false, LoadState::awaitingConsent(), LoadState::Kind::AwaitingConsent, 0},
        {"with consent", true, LoadState::loading(0.0, "Preparing..."), LoadState::Kind::Error, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSettings().remove(ModelManager::consentDefaultsKey);
        if (c.consentRecorded) {
            ModelManager first;
            first.recordConsent();
        }
        EXPECT_EQ(QSettings().value(ModelManager::consentDefaultsKey).toBool(), c.consentRecorded);
        const int listingsBefore = m_hub->listingRequests();
        const int filesBefore = m_hub->fileRequests();

        ModelManager manager;
        EXPECT_EQ(manager.loadState(), LoadState::notLoaded());
        EXPECT_EQ(manager.consentGiven(), c.consentRecorded);
        LoadStateRecorder recorder(manager);
        QCoro::waitFor(manager.start());

        ASSERT_FALSE(recorder.states.empty());
        EXPECT_EQ(recorder.states.front(), c.first);
        EXPECT_EQ(recorder.states.front().label(), c.first.label());
        EXPECT_EQ(recorder.states.front().progress(), c.first.progress());
        EXPECT_EQ(manager.loadState().kind(), c.outcome);
        EXPECT_EQ(manager.loadState().error().isEmpty(), c.outcome != LoadState::Kind::Error);
        EXPECT_EQ(m_hub->listingRequests() - listingsBefore, c.listingRequests);
        EXPECT_FALSE(manager.isModelLoaded());
        if (!c.consentRecorded) {
            EXPECT_EQ(recorder.states.size(), 1u);
            EXPECT_EQ(m_hub->fileRequests() - filesBefore, 0);
            EXPECT_FALSE(QDir(ModelManager::modelsRoot()).exists());
        }
    }
}

TEST_F(ModelManagerLoadTest, UnreachableHubWithoutLocalCopyFailsWithTheLocalCopyMessage)
{
    m_hub.reset();  // nothing listens on its port any more
    ModelManager manager;
    manager.recordConsent();
    QCoro::waitFor(manager.loadModel());
    ASSERT_TRUE(manager.loadState().isError());
    // The client says why the hub was not used, then why the local copy cannot serve.
    const QString description = manager.loadState().errorDetails();
    EXPECT_TRUE(description.endsWith("Repository not available locally")) << description.toStdString();
    // The window says it in plain words.
    EXPECT_EQ(manager.loadState().error(),
              "Ondrel could not reach the model hub. Check your internet connection, then try again.");

    // "Try Again" starts a new attempt from "Preparing...".
    LoadStateRecorder recorder(manager);
    QCoro::waitFor(manager.loadModel());
    ASSERT_EQ(recorder.states.size(), 2u);
    EXPECT_EQ(recorder.states[0].label(), "Preparing...");
    // The same failure; the network library's text says how many milliseconds the attempt took.
    const auto withoutTime = [](QString text) {
        return text.replace(QRegularExpression(QStringLiteral("after \\d+ ms")), QStringLiteral("after N ms"));
    };
    ASSERT_TRUE(recorder.states[1].isError());
    EXPECT_EQ(withoutTime(recorder.states[1].errorDetails()), withoutTime(description));
    EXPECT_FALSE(manager.isModelLoaded());
}

TEST_F(ModelManagerLoadTest, ReportsUpdateTheRunningAttemptOnlyAndNeverItsOutcome)
{
    // Long enough that the reports below land while the attempt still runs, even on a busy machine.
    m_hub->listingDelayMs = 1500;
    ModelManager manager;
    manager.recordConsent();
    LoadStateRecorder recorder(manager);
    QCoro::Task<> attempt = manager.loadModel();
    ASSERT_EQ(manager.loadState().label(), "Preparing...");
    const LoadProgressReporter reporter = manager.loader().progressReporter();

    reportFromAnotherThread(reporter, 5'600'000, 20'000'000, 0.28);
    processEventsUntil([&] { return manager.loadState().label() != "Preparing..."; });
    EXPECT_EQ(manager.loadState().kind(), LoadState::Kind::Loading);
    EXPECT_EQ(manager.loadState().label(), "Downloading: 6 / 20 MB");
    EXPECT_DOUBLE_EQ(manager.loadState().progress(), 0.28);
    // Every report is one assignment, even when it equals the previous one.
    reportFromAnotherThread(reporter, 0, 0, 0.0);
    processEventsUntil([&] { return manager.loadState().label() == "Downloading..."; });
    EXPECT_EQ(recorder.states.size(), 3u);

    QCoro::waitFor(attempt);
    ASSERT_EQ(manager.loadState().kind(), LoadState::Kind::Error);
    const LoadState outcome = manager.loadState();
    const std::size_t assignments = recorder.states.size();

    reportFromAnotherThread(reporter, 20'000'000, 20'000'000, 1.0);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(manager.loadState(), outcome);
    EXPECT_EQ(recorder.states.size(), assignments);
}

// A report posted for a manager that is gone is dropped: it reaches neither the deleted manager
// nor the one made next (often at the same address), whose attempt has the same number.
TEST_F(ModelManagerLoadTest, ReportForAManagerThatIsGoneIsDropped)
{
    m_hub->listingDelayMs = 200;
    auto* manager = new ModelManager;
    manager->recordConsent();
    QCoro::Task<> attempt = manager->loadModel();
    const LoadProgressReporter reporter = manager->loader().progressReporter();
    reportFromAnotherThread(reporter, 1'000'000, 2'000'000, 0.5);
    delete manager;

    const auto next = std::make_unique<ModelManager>();
    LoadStateRecorder recorder(*next);
    QCoro::Task<> nextAttempt = next->loadModel();
    ASSERT_EQ(next->loadState().label(), "Preparing...");
    QCoreApplication::processEvents();  // the posted report finds no manager
    QCoreApplication::processEvents();
    EXPECT_EQ(next->loadState().label(), "Preparing...");
    EXPECT_EQ(next->loadState().progress(), 0.0);
    QCoro::waitFor(nextAttempt);
    for (const LoadState& state : recorder.states)
        EXPECT_NE(state.label(), "Downloading: 1 / 2 MB");
}

TEST_F(ModelManagerLoadTest, ADownloadStopsWhenTheManagerGoesAway)
{
    // 4 MB sent in pieces of 64 KB, 50 ms apart: more than three seconds in all.
    QFile weights(m_emptyRepository.filePath(QStringLiteral("model.safetensors")));
    ASSERT_TRUE(weights.open(QIODevice::WriteOnly));
    weights.write(QByteArray(4 << 20, 'w'));
    weights.close();
    m_hub->pieceBytes = 64 * 1024;
    m_hub->delayPerChunkMs = 50;
    auto* manager = new ModelManager;
    manager->recordConsent();
    QCoro::Task<> attempt = manager->loadModel();
    ASSERT_TRUE(
        processEventsUntil([&] { return manager->loadState().label().startsWith(QStringLiteral("Downloading")); },
                           5000));

    // The window closes: the download stops at its next progress report, and nothing is left
    // running that the application's exit would wait for.
    delete manager;
    QElapsedTimer stopping;
    stopping.start();
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(1500));
    EXPECT_LT(stopping.elapsed(), 1500);
}

TEST_F(ModelManagerLoadTest, SecondLoadWhileLoadingWaitsForTheRunningAttempt)
{
    m_hub->listingDelayMs = 300;
    ModelManager manager;
    manager.recordConsent();
    LoadStateRecorder recorder(manager);
    QCoro::Task<> first = manager.loadModel();
    QCoro::Task<> second = manager.loadModel();
    QCoro::waitFor(second);
    // The second call returned only once the first attempt had ended.
    EXPECT_EQ(manager.loadState().kind(), LoadState::Kind::Error);
    QCoro::waitFor(first);
    EXPECT_EQ(m_hub->listingRequests(), 1);
    int preparing = 0;
    for (const LoadState& state : recorder.states)
        preparing += state.label() == "Preparing..." ? 1 : 0;
    EXPECT_EQ(preparing, 1);
}
