// Every way a download fails carries its kind, which the window turns into plain words: no
// network, a hub that cannot be reached, refuses or fails, a full disk, a cancel.

#include "LoopbackHub.h"

#include "hub/HubClient.h"
#include "hub/RepoFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <optional>

namespace fs = std::filesystem;
using hub::HubErrorKind;
using hubtest::LoopbackHub;

namespace {

constexpr std::size_t largeSize = 1'000'000;

class HubErrorKindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("hub-error-kind-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        hub.addFile("config.json", R"({"model_type": "llama"})", false);
        hub.addFile("model.safetensors", hubtest::patternBytes(largeSize, 1), true);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The kind of the failure of a snapshot; none when it succeeds.
    std::optional<HubErrorKind> failure(hub::NetworkStatus network = {}, std::string endpoint = {},
                                        const std::atomic<bool>* cancel = nullptr)
    {
        hub::HubOptions options;
        options.endpoint = endpoint.empty() ? hub.endpoint() : endpoint;
        options.connectTimeoutSeconds = 5;
        options.stallTimeoutSeconds = 5;
        options.retryPause = std::chrono::milliseconds(1);
        options.transferRetries = 1;
        options.cancel = cancel;
        hub::HubClient client(options, std::make_shared<hub::FixedNetworkPath>(network));
        try {
            client.snapshot(LoopbackHub::repoID, "main", {"*.json", "*.safetensors"}, dir, nullptr);
        } catch (const hub::HubError& error) {
            return error.kind();
        }
        return std::nullopt;
    }

    LoopbackHub hub;
    fs::path dir;
};

TEST_F(HubErrorKindTest, EachFailureHasItsKind)
{
    std::string closedEndpoint;
    {
        LoopbackHub gone;
        closedEndpoint = gone.endpoint();
    }
    const std::atomic<bool> cancelled{true};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<std::optional<HubErrorKind>()> attempt;
        HubErrorKind kind;
    };
    const auto plain = [this] { return failure(); };
    const Case cases[] = {
        {"no network", [] {}, [this] { return failure({false, false}); }, HubErrorKind::NoNetwork},
        {"metered", [] {}, [this] { return failure({true, true}); }, HubErrorKind::Metered},
        {"nothing listens", [] {}, [&] { return failure({}, closedEndpoint); }, HubErrorKind::Unreachable},
        {"listing 500", [this] { hub.listingStatus = 500; }, plain, HubErrorKind::HubFailed},
        {"content 503", [this] { hub.contentStatus = 503; }, plain, HubErrorKind::HubFailed},
        {"wrong content", [this] { hub.corrupt = true; }, plain, HubErrorKind::HubFailed},
        {"listing 401", [this] { hub.listingStatus = 401; }, plain, HubErrorKind::Refused},
        {"file 403", [this] { hub.headStatus = 403; }, plain, HubErrorKind::Refused},
        {"no such repository", [this] { hub.listingStatus = 404; }, plain, HubErrorKind::Refused},
        {"refused repository", [this] { hub.refusal = LoopbackHub::Refusal{}; }, plain, HubErrorKind::Refused},
        {"cancelled", [] {}, [&] { return failure({}, {}, &cancelled); }, HubErrorKind::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        c.arrange();
        EXPECT_EQ(c.attempt(), c.kind);
        hub.listingStatus = 200;
        hub.headStatus = 200;
        hub.contentStatus = 200;
        hub.corrupt = false;
        hub.refusal.reset();
    }
    fs::remove_all(dir);
    EXPECT_EQ(failure(), std::nullopt);
}

// Writes `text` to the file at `path` (a /proc file of this process).
bool writeProcFile(const char* path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return bool(out);
}

// On a file system that is full, the download fails as DiskFull. The file system is a tmpfs of
// 64 KB mounted over the model folder, in a child process of its own (a mount namespace, and a user
// namespace where the test does not run as root); skipped where the kernel allows neither.
TEST_F(HubErrorKindTest, AFullDiskIsSaidToBeFull)
{
    fs::create_directories(dir);
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe work would be strictly right after fork() in a threaded process;
        // the child is single-threaded from here on and ends with _exit.
        const int flags = CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER);
        if (::unshare(flags) != 0)
            ::_exit(77);
        if (uid != 0 && !(writeProcFile("/proc/self/setgroups", "deny") &&
                          writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                          writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
            ::_exit(77);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("ondrel-test", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(77);
        const std::optional<HubErrorKind> kind = failure();
        ::_exit(kind ? int(*kind) : 100);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace for a small file system here";
    EXPECT_EQ(WEXITSTATUS(status), int(HubErrorKind::DiskFull));
}

// A cancel reaches a request that waits for an answer that never comes, within a few seconds.
TEST_F(HubErrorKindTest, CancelEndsARequestThatWaits)
{
    hub.listingDelayMs = 4'000;
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure({}, {}, &cancel), HubErrorKind::Cancelled);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2'500));
}

}  // namespace
