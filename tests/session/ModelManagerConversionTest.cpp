#include "CliRun.h"
#include "LoopbackHub.h"
#include "SessionTestSupport.h"

#include "llm/generation/ModelContainer.h"
#include "session/ModelLoader.h"
#include "session/ModelManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

const char* const repository = "SmolTest/Tiny-Unquantised";
const fs::path unquantisedModel = ONDREL_SESSION_UNQUANTISED_MODEL;
const fs::path shardedModel = ONDREL_SESSION_UNQUANTISED_SHARDED_MODEL;

// Records every value loadState takes from now on into `into`.
void states(ModelManager& manager, std::vector<LoadState>& into)
{
    QObject::connect(&manager, &ModelManager::loadStateChanged, &manager,
                     [&into, &manager] { into.push_back(manager.loadState()); });
}

bool isConverting(const LoadState& state)
{
    return state.isLoading() && state.label() == ModelLoader::convertingLabel();
}

int convertingReports(const std::vector<LoadState>& recorded)
{
    return static_cast<int>(std::count_if(recorded.begin(), recorded.end(), isConverting));
}

// The logits of every position of a fixed token sequence.
std::vector<float> logitsOf(llm::ModelContainer& container)
{
    const std::vector<int32_t> tokens = {1, 17, 200, 3, 99, 411, 5, 5, 260, 42, 7, 300};
    return container
        .perform([&tokens](llm::LoadedModel& model) {
            auto state = model.newState();
            return model.model().forwardAll(*state, tokens);
        })
        .get();
}

// The 4-bit copy `ondrel-cli convert` makes of `folder`, loaded.
std::shared_ptr<llm::ModelContainer> convertedByTheCli(const fs::path& folder, const QTemporaryDir& scratch)
{
    const QString out = scratch.filePath(QStringLiteral("cli-%1").arg(QDir(scratch.path()).count()));
    const CliRun run = cli({QStringLiteral("convert"), QStringLiteral("--from"),
                            QString::fromStdString(folder.string()), QStringLiteral("--out"), out});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    return llm::loadModelContainer(out.toStdString());
}

// Sets one BF16 value in the middle of a weights file's data to 1.0: the file stays valid and
// the model changes.
void changeOneWeight(const fs::path& weights)
{
    std::fstream file(weights, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<std::streamoff>(fs::file_size(weights));
    file.seekp((size / 2) & ~std::streamoff(7));
    const unsigned char one[2] = {0x80, 0x3f};
    file.write(reinterpret_cast<const char*>(one), 2);
    ASSERT_TRUE(file.good());
}

// Names in the folder of the 4-bit copies of the repository's owner, apart from the lock file:
// nothing but the copy itself may ever be there.
std::vector<std::string> entriesBesideTheCopy(const fs::path& copy)
{
    std::string lock(1, '.');
    lock.append(copy.filename().string()).append("~lock");
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(copy.parent_path(), error))
        if (entry.path().filename() != lock)
            names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

// The manager against a loopback hub that serves a generated model whose weights are as
// trained (BF16 matrices, no quantisation entry) under a repository chosen with
// ONDREL_MODEL_REPO, with its own settings and cache.
class ModelManagerConversionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
        QSettings().setValue(ModelManager::consentDefaultsKey, true);
        ASSERT_TRUE(m_served.isValid() && m_scratch.isValid());
        serve(unquantisedModel);
        qputenv("ONDREL_MODEL_REPO", repository);
    }

    void TearDown() override
    {
        qunsetenv("ONDREL_MODEL_REPO");
        qunsetenv("ONDREL_HUB_ENDPOINT");
        QSettings().remove(ModelManager::consentDefaultsKey);
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
    }

    // The hub serves a copy of `model`'s files, which the test may then change.
    void serve(const fs::path& model)
    {
        m_hub.reset();
        fs::remove_all(servedFolder());
        fs::copy(model, servedFolder(), fs::copy_options::recursive);
        m_hub = std::make_unique<hubtest::LoopbackHub>(repository, servedFolder());
        qputenv("ONDREL_HUB_ENDPOINT", QByteArray::fromStdString(m_hub->endpoint()));
    }

    fs::path servedFolder() const { return fs::path(m_served.path().toStdString()) / "repository"; }
    static fs::path copyFolder()
    {
        return fs::path(ModelManager::modelsRoot().toStdString()) / ".ondrel/4-bit" / repository;
    }

    QTemporaryDir m_served;
    QTemporaryDir m_scratch;
    std::unique_ptr<hubtest::LoopbackHub> m_hub;
};

TEST_F(ModelManagerConversionTest, ConvertsOnceAfterTheDownloadAndLoadsTheCopy)
{
    ModelManager first;
    ASSERT_EQ(first.repositoryID(), repository);
    std::vector<LoadState> recorded;
    states(first, recorded);
    QCoro::waitFor(first.start());
    ASSERT_EQ(first.loadState(), LoadState::ready());

    // Preparing, the download's reports, then the conversion's, rising to the whole.
    const auto firstConverting = std::find_if(recorded.begin(), recorded.end(), isConverting);
    ASSERT_NE(firstConverting, recorded.end());
    EXPECT_TRUE(std::any_of(recorded.begin(), firstConverting,
                            [](const LoadState& s) { return s.label().startsWith("Downloading"); }));
    double progress = 0.0;
    for (auto it = firstConverting; it != recorded.end() && isConverting(*it); ++it) {
        EXPECT_GE(it->progress(), progress);
        progress = it->progress();
    }
    EXPECT_DOUBLE_EQ(progress, 1.0);
    EXPECT_TRUE(std::none_of(firstConverting, recorded.end(),
                             [](const LoadState& s) { return s.label().startsWith("Downloading"); }));

    // The copy is what was loaded, the repository's own folder holds the download as published,
    // and nothing but the copy is left where it was made.
    const auto& container = first.loader().container();
    EXPECT_EQ(container->directory(), copyFolder());
    EXPECT_TRUE(fs::exists(fs::path(first.modelDirectory().toStdString()) / "model.safetensors"));
    EXPECT_EQ(entriesBesideTheCopy(copyFolder()), std::vector<std::string>{"Tiny-Unquantised"});
    EXPECT_EQ(logitsOf(*container), logitsOf(*convertedByTheCli(servedFolder(), m_scratch)));

    const fs::path weights = copyFolder() / "model.safetensors";
    const auto madeAt = fs::last_write_time(weights);
    const auto loadsAgain = [&](const char* when) {
        ModelManager again;
        std::vector<LoadState> seen;
        states(again, seen);
        QCoro::waitFor(again.start());
        ASSERT_EQ(again.loadState(), LoadState::ready()) << when;
        EXPECT_EQ(convertingReports(seen), 0) << when;
        EXPECT_EQ(again.loader().container()->directory(), copyFolder()) << when;
        EXPECT_EQ(fs::last_write_time(weights), madeAt) << when;
    };
    const int transfers = m_hub->contentGets();
    loadsAgain("online");
    EXPECT_EQ(m_hub->contentGets(), transfers);
    m_hub.reset();  // the hub cannot be reached: the checked local copy serves
    loadsAgain("offline");
}

TEST_F(ModelManagerConversionTest, ConvertsAgainWhenTheDownloadedWeightsChange)
{
    std::vector<float> before;
    {
        ModelManager first;
        QCoro::waitFor(first.start());
        ASSERT_EQ(first.loadState(), LoadState::ready());
        before = logitsOf(*first.loader().container());
    }

    changeOneWeight(servedFolder() / "model.safetensors");
    ModelManager second;
    std::vector<LoadState> recorded;
    states(second, recorded);
    QCoro::waitFor(second.start());
    ASSERT_EQ(second.loadState(), LoadState::ready());
    EXPECT_GT(convertingReports(recorded), 0);
    const std::vector<float> after = logitsOf(*second.loader().container());
    EXPECT_NE(after, before);
    EXPECT_EQ(after, logitsOf(*convertedByTheCli(servedFolder(), m_scratch)));
    EXPECT_EQ(entriesBesideTheCopy(copyFolder()), std::vector<std::string>{"Tiny-Unquantised"});
}

// A conversion that fails ends the attempt in the download-error screen with the reason and
// leaves no part of a copy; once the fault is gone, "Try Again" converts and loads.
TEST_F(ModelManagerConversionTest, AFailedConversionLeavesNothingAndTryAgainRecovers)
{
    // Files can grow to this many bytes: each of the sharded model's downloaded files fits,
    // its 4-bit copy's weights (227 KB) do not, as on a disk that fills while they are written.
    constexpr rlim_t fileSizeLimit = 200'000;
    rlimit unlimited{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const auto limitFileSize = [&](bool on) {
        std::signal(SIGXFSZ, on ? SIG_IGN : SIG_DFL);  // a write past the limit fails with EFBIG
        rlimit limit = unlimited;
        if (on)
            limit.rlim_cur = fileSizeLimit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    };
    const auto editConfig = [this](const std::string& from, const std::string& to) {
        const fs::path path = servedFolder() / "config.json";
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), to);
        std::ofstream(path, std::ios::trunc) << text;
    };
    struct Fault {
        const char* name;
        fs::path model;
        std::function<void()> apply;
        std::function<void()> remove;
        const char* reason;  // part of the message
    };
    const std::vector<Fault> faults = {
        {"a weights file cut short", unquantisedModel,
         [this] { fs::resize_file(servedFolder() / "model.safetensors", 100'000); },
         [this] { serve(unquantisedModel); }, "model.safetensors"},
        {"a model that is not a Llama", unquantisedModel,
         [&] { editConfig("\"model_type\": \"llama\"", "\"model_type\": \"mistral\""); },
         [this] { serve(unquantisedModel); }, "unsupported model type \"mistral\""},
        {"the disk fills while the copy is written", shardedModel, [&] { limitFileSize(true); },
         [&] { limitFileSize(false); }, "File too large"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
        serve(fault.model);
        fault.apply();
        ModelManager manager;
        QCoro::waitFor(manager.start());
        fault.remove();
        ASSERT_TRUE(manager.loadState().isError()) << manager.loadState().kindName().toStdString();
        const QString message = manager.loadState().errorDetails();
        EXPECT_TRUE(message.startsWith("Could not convert the model to 4 bits: ")) << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromUtf8(fault.reason))) << message.toStdString();
        EXPECT_FALSE(manager.isModelLoaded());
        EXPECT_EQ(entriesBesideTheCopy(copyFolder()), std::vector<std::string>{});

        std::vector<LoadState> recorded;
        states(manager, recorded);
        QCoro::waitFor(manager.loadModel());
        ASSERT_EQ(manager.loadState(), LoadState::ready());
        EXPECT_GT(convertingReports(recorded), 0);
        EXPECT_EQ(manager.loader().container()->directory(), copyFolder());
        EXPECT_EQ(entriesBesideTheCopy(copyFolder()), std::vector<std::string>{"Tiny-Unquantised"});
    }
}

// A conversion that was killed leaves its folders beside the copy's place; the next one removes
// them, and leaves alone what belongs to a repository of the same owner whose name starts alike.
TEST_F(ModelManagerConversionTest, LeftoversOfAKilledConversionGoAndANeighboursFilesStay)
{
    const fs::path owner = copyFolder().parent_path();
    const std::vector<std::string> leftovers = {".Tiny-Unquantised~new-99999",
                                                "..Tiny-Unquantised~new-99999.partial-99999"};
    const std::vector<std::string> neighbours = {"Tiny-Unquantised.v2", ".Tiny-Unquantised.v2~lock",
                                                 ".Tiny-Unquantised.v2~new-99999"};
    for (const auto& name : leftovers)
        fs::create_directories(owner / name / "x");
    for (const auto& name : neighbours)
        fs::create_directories(owner / name);

    ModelManager manager;
    QCoro::waitFor(manager.start());
    ASSERT_EQ(manager.loadState(), LoadState::ready());
    std::vector<std::string> expected = neighbours;
    expected.push_back("Tiny-Unquantised");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> found = entriesBesideTheCopy(copyFolder());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}
