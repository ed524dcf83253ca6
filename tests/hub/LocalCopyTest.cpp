/*
 * Checks what a client without a network makes of a downloaded repository copy after one change to
 * it. For each case an online client fills the folder from a loopback hub, the case alters it, and
 * a second, offline client asks for the same snapshot. The outcome is either the repository folder
 * or an exact error text, and the hub must have seen no request from the second client. One hub
 * serves all cases, while the folder is rebuilt for each.
 */
#include "LoopbackHub.h"

#include "hub/HubClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using hubtest::LoopbackHub;

namespace {

// The local-copy path as used without a network: a copy fetched from the loopback hub, changed in
// one way per case, then checked offline.
TEST(LocalCopy, OfflineChecksAndMessages)
{
    // The process id keeps test runs at the same time out of each other's folders.
    const auto dir = fs::temp_directory_path() / ("hub-local-" + std::to_string(::getpid()));
    const auto root = dir / "owner" / "model";
    // "*.json" has to reach into subfolders: the missing record case expects nested/tokenizer.json
    // to be checked. README.md and notes.txt match neither pattern.
    const std::vector<std::string> patterns = {"*.safetensors", "*.json"};

    LoopbackHub hub;
    hub.addFile("config.json", R"({"model_type": "llama"})", false);
    hub.addFile("model.safetensors", hubtest::patternBytes(300'000, 7), true);
    hub.addFile("nested/tokenizer.json", R"({"version": "1.0"})", false);

    // Changes one bit at offset 1000 and keeps the size, so only a check of the content can find
    // it.
    const auto flipByte = [](const fs::path& path) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(1000);
        const char c = static_cast<char>(file.get());
        // get() moved the shared file position to 1001. The seek returns to the same byte, and a
        // file stream needs one between a read and a write.
        file.seekp(1000);
        file.put(static_cast<char>(c ^ 1));
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string expectedError;  // empty: the folder is returned
    };
    const Case cases[] = {
        {"complete copy", [] {}, ""},
        {"missing folder", [&] { fs::remove_all(root); }, "Repository not available locally"},
        {"missing owner folder", [&] { fs::remove_all(dir / "owner"); }, "Repository not available locally"},
        {"empty folder",
         [&] {
             fs::remove_all(root);
             fs::create_directories(root);
         },
         "No files available locally for this repository"},
        {"only bookkeeping and other files",
         [&] {
             // The records under .ondrel stay and README.md is outside the patterns; neither
             // counts as an available file.
             for (const auto* file : {"config.json", "model.safetensors", "nested/tokenizer.json"})
                 fs::remove(root / file);
             std::ofstream(root / "README.md") << "readme";
         },
         "No files available locally for this repository"},
        {"missing record", [&] { fs::remove(root / ".ondrel/records/nested/tokenizer.json.json"); },
         "Metadata not available for nested/tokenizer.json"},
        {"unreadable record", [&] { std::ofstream(root / ".ondrel/records/config.json.json") << "{"; },
         "Metadata not available for config.json"},
        // Every field is type-checked: a commit that is not a string once ended the process.
        {"record with a commit that is not a string",
         [&] {
             // 23 is the true length of config.json, so the size gives no reason for the error.
             std::ofstream(root / ".ondrel/records/config.json.json") << R"({"commit": 7, "etag": "e", "size": 23})";
         },
         "Metadata not available for config.json"},
        {"record with a time that is not a string",
         [&] {
             std::ofstream(root / ".ondrel/records/config.json.json")
                 << R"({"commit": "c", "etag": "e", "size": 23, "time": ["2026"]})";
         },
         "Metadata not available for config.json"},
        {"record that is a FIFO",
         [&] {
             const auto record = root / ".ondrel/records/config.json.json";
             // mkfifo fails on a path that exists. Opening a FIFO to read blocks while it has no
             // writer, so a client that simply opened the record would hang here.
             fs::remove(record);
             ::mkfifo(record.c_str(), 0600);
         },
         "Metadata not available for config.json"},
        {"record linked to /dev/zero",
         [&] {
             const auto record = root / ".ondrel/records/config.json.json";
             fs::remove(record);
             // Reading /dev/zero never ends. The link is refused for where it leads, and the error
             // names the file, not its record.
             fs::create_symlink("/dev/zero", record);
         },
         "Refusing file path from the hub that leads outside the repository folder: \"config.json\""},
        {"file the client never fetched", [&] { std::ofstream(root / "extra.json") << "{}"; },
         "Metadata not available for extra.json"},
        {"modified large file", [&] { flipByte(root / "model.safetensors"); }, "Hash mismatch for model.safetensors"},
        {"truncated large file", [&] { fs::resize_file(root / "model.safetensors", 1000); },
         "Hash mismatch for model.safetensors"},
        {"file the patterns exclude", [&] { std::ofstream(root / "notes.txt") << "x"; }, ""},
    };

    for (const auto& c : cases) {
        fs::remove_all(dir);
        hub::HubOptions options;
        options.endpoint = hub.endpoint();
        hub::HubClient(options, std::make_shared<hub::FixedNetworkPath>(hub::NetworkStatus{}))
            .snapshot(LoopbackHub::repoID, "main", patterns, dir, nullptr);
        c.change();
        // Forgets the download's requests, so that the last check sees only what the offline
        // client sends.
        hub.clearRequests();

        hub::HubClient offline(options, std::make_shared<hub::FixedNetworkPath>(hub::NetworkStatus{false, false}));
        // Stays empty when the folder is returned, so one comparison also catches an expected
        // error that never came.
        std::string error;
        try {
            EXPECT_EQ(offline.snapshot(LoopbackHub::repoID, "main", patterns, dir, nullptr), root) << c.name;
        } catch (const hub::HubError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.expectedError) << c.name;
        EXPECT_TRUE(hub.requests().empty()) << c.name;
    }
    fs::remove_all(dir);
}

}  // namespace
