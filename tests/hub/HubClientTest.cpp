/*
 * Drives a hub client against a server object owned by the test and checks the files on disk, the
 * error text and the requests the server saw. The fixture gives a test its own folder and a server
 * with five files, three of which match the wanted patterns. Tests set switches on the server, run
 * a snapshot through the fixture's helpers, then compare folder, progress reports and request log.
 * Several clear the log between runs so that counts cover the latest run alone, and loops empty
 * the folder so that a case starts without a local copy.
 */
#include "LoopbackHub.h"

#include "hub/HubClient.h"
#include "hub/RepoFolder.h"
#include "hub/VersionRecord.h"

#include "TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace hubtest {

// Has to stay in the enum's own namespace: GoogleTest finds it by argument-dependent lookup and
// uses it to show the parameter in test output.
void PrintTo(LoopbackHub::LargeFiles largeFiles, std::ostream* out)
{
    *out << (largeFiles == LoopbackHub::LargeFiles::served ? "served" : "redirected");
}

}  // namespace hubtest

namespace fs = std::filesystem;
using hubtest::LoopbackHub;

namespace {

// The star crosses folder borders: "*.json" is expected to take nested/tokenizer.json as well as
// config.json.
const std::vector<std::string> modelPatterns = {"*.safetensors", "*.json"};
// Larger than the cuts, the progress step and the file size limit used below, so changing it means
// checking those numbers too.
constexpr std::size_t largeSize = 3'000'000;
const std::string configText = R"({"model_type": "llama"})";
const std::string tokenizerText = R"({"version": "1.0"})";
// Must stay below the two strings, because globals of one source file are initialised in order of
// definition. The sum is 3,000,000 + 23 + 18 = 3,000,041 bytes, the total a progress report has to
// name.
const int64_t matchingTotal = largeSize + configText.size() + tokenizerText.size();

using testfiles::readFile;

// Lists regular files as paths relative to root with forward slashes. Folders are left out, so an
// empty one goes unnoticed here. A root that does not exist makes the iterator throw.
std::vector<std::string> filesUnder(const fs::path& root)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.push_back(entry.path().lexically_relative(root).generic_string());
    // Directory iteration has no specified order, and callers compare the result with a fixed
    // list.
    std::sort(files.begin(), files.end());
    return files;
}

// Each test runs against both ways a hub answers for a large file: by itself, as huggingface.co
// answers here, and with a redirect to a content host, as the public hub answers for files on its
// content network.
class HubClientTest : public ::testing::TestWithParam<LoopbackHub::LargeFiles> {
protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterised test ends in "/served" or "/redirected"; left in, the slash
        // would make a nested folder.
        std::replace(name.begin(), name.end(), '/', '-');
        // The process id and the test name keep test processes that run at the same time out of
        // each other's folders.
        dir = fs::temp_directory_path() / ("hub-client-" + std::to_string(::getpid()) + "-" + name);
        // Process ids are reused, so a run that was killed may have left a folder of the same
        // name.
        fs::remove_all(dir);
        fs::create_directories(dir);
        hub.largeFiles = GetParam();
        hub.addFile("config.json", configText, false);
        // README.md and, below, original/weights.bin match no pattern: one small and one large
        // file that must never reach the disk.
        hub.addFile("README.md", "# a model", false);
        // The last argument marks a large file: its entity tag is the SHA-256 of the content,
        // while a small file's is its git blob id.
        hub.addFile("model.safetensors", hubtest::patternBytes(largeSize, 1), true);
        hub.addFile("nested/tokenizer.json", tokenizerText, false);
        hub.addFile("original/weights.bin", hubtest::patternBytes(10'000, 2), true);
    }

    void TearDown() override { fs::remove_all(dir); }

    // Builds a new client per call, so nothing is carried from one run to the next except what is
    // on disk. An empty endpoint means the fixture's own server.
    hub::HubClient client(hub::NetworkStatus network = {}, std::optional<std::string> token = {},
                          std::string endpoint = {})
    {
        hub::HubOptions options;
        options.endpoint = endpoint.empty() ? hub.endpoint() : endpoint;
        options.token = std::move(token);
        options.connectTimeoutSeconds = 5;
        options.stallTimeoutSeconds = 5;
        // Tests that exhaust the retries would otherwise spend their time waiting between
        // attempts.
        options.retryPause = std::chrono::milliseconds(1);
        return hub::HubClient(options, std::make_shared<hub::FixedNetworkPath>(network));
    }

    // For runs that must succeed: a HubError is not caught here and fails the test. With null
    // reports, progress is dropped.
    fs::path snapshot(std::vector<hub::Progress>* reports = nullptr, hub::NetworkStatus network = {})
    {
        return client(network).snapshot(LoopbackHub::repoID, "main", modelPatterns, dir,
                                        [reports](const hub::Progress& p) {
                                            if (reports)
                                                reports->push_back(p);
                                        });
    }

    // Turns a run into a string that can be compared: the text of the HubError, or "(no error)" on
    // success. Other exception types pass through, which in a thread would end the process.
    std::string snapshotError(hub::HubClient&& hubClient)
    {
        try {
            hubClient.snapshot(LoopbackHub::repoID, "main", modelPatterns, dir, nullptr);
        } catch (const hub::HubError& error) {
            return error.what();
        }
        return "(no error)";
    }

    // Counts GET requests whose path starts with the prefix; HEAD requests are left out.
    int gets(const std::string& pathPrefix) const
    {
        int count = 0;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        for (const auto& request : hub.requests())
            if (request.method == "GET" && request.path.rfind(pathPrefix, 0) == 0)
                ++count;
        return count;
    }

    fs::path root() const { return dir / "owner" / "model"; }

    // Compares content only. Records, leftovers and unwanted files need checks of their own.
    void expectCompleteCopy() const
    {
        EXPECT_EQ(readFile(root() / "config.json"), configText);
        EXPECT_EQ(readFile(root() / "nested/tokenizer.json"), tokenizerText);
        EXPECT_EQ(readFile(root() / "model.safetensors"), hubtest::patternBytes(largeSize, 1));
    }

    // GoogleTest makes a new fixture object for each test, so switches set on the server do not
    // leak into the next test.
    LoopbackHub hub;
    fs::path dir;
};

// Demands the same total in each report, a count that strictly grows by at most 1,000,000 bytes,
// and an end at exactly the total. A run from 0 to 3,000,041 therefore needs at least five
// reports. A download that starts over may not let the count fall or repeat. A failed ASSERT
// leaves this helper only; the calling test goes on.
void expectSmoothProgress(const std::vector<hub::Progress>& reports, int64_t total)
{
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        ASSERT_EQ(reports[i].totalBytes, total);
        if (i > 0) {
            ASSERT_GT(reports[i].completedBytes, reports[i - 1].completedBytes) << "report " << i;
            ASSERT_LE(reports[i].completedBytes - reports[i - 1].completedBytes, 1'000'000) << "report " << i;
        }
    }
    EXPECT_EQ(reports.back().completedBytes, total);
    EXPECT_DOUBLE_EQ(reports.back().fraction(), 1.0);
}

TEST_P(HubClientTest, FreshDownloadFetchesTheMatchingFilesWithVersionRecords)
{
    std::vector<hub::Progress> reports;
    EXPECT_EQ(snapshot(&reports), root());

    expectCompleteCopy();
    // In the sorted order of filesUnder, where '.' comes before letters. A record is named after
    // its file plus ".json", hence config.json.json. A leftover partial file would show up as an
    // extra entry.
    const std::vector<std::string> expectedFiles = {
        ".ondrel/lock",
        ".ondrel/records/config.json.json",
        ".ondrel/records/model.safetensors.json",
        ".ondrel/records/nested/tokenizer.json.json",
        "config.json",
        "model.safetensors",
        "nested/tokenizer.json",
    };
    // Looks from the folder above the repository, so a stray file beside it is caught too.
    for (const auto& file : filesUnder(dir))
        EXPECT_EQ(file.rfind("owner/model/", 0), 0u) << file;
    EXPECT_EQ(filesUnder(root()), expectedFiles);

    const hub::RepoFolder folder(dir, LoopbackHub::repoID);
    const auto large = hub::VersionRecord::load(folder.recordPath("model.safetensors"));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->etag, hubtest::sha256Hex(hubtest::patternBytes(largeSize, 1)));
    EXPECT_EQ(large->size, static_cast<int64_t>(largeSize));
    EXPECT_EQ(large->commit, LoopbackHub::commit);
    EXPECT_FALSE(large->time.empty());
    const auto small = hub::VersionRecord::load(folder.recordPath("config.json"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->etag, hubtest::gitBlobId(configText));
    // A git blob id is not a plain hash of the bytes, so it must not be taken for one when content
    // is checked.
    EXPECT_FALSE(small->isContentHash());

    expectSmoothProgress(reports, matchingTotal);
    EXPECT_EQ(reports.front().completedBytes, 0);
    EXPECT_EQ(gets("/owner/model/resolve/" + std::string(LoopbackHub::commit) + "/README.md"), 0);
    EXPECT_EQ(hub.transfersOf("model.safetensors").size(), 1u);
}

TEST_P(HubClientTest, CurrentCopyIsAQuickPassWithoutFileTransfers)
{
    snapshot();
    hub.clearRequests();
    std::vector<hub::Progress> reports;
    EXPECT_EQ(snapshot(&reports), root());
    EXPECT_EQ(hub.contentGets(), 0);
    // A run with nothing to fetch still reports once, already complete, so that a caller sees it
    // finish.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].completedBytes, reports[0].totalBytes);

    // The commit in the request path stays the same, so the file's changed entity tag is what has
    // to trigger the new download.
    hub.setContent("config.json", R"({"model_type": "llama", "changed": true})");
    hub.clearRequests();
    snapshot();
    EXPECT_EQ(hub.contentGets(), 1);
    EXPECT_EQ(gets("/owner/model/resolve/" + std::string(LoopbackHub::commit) + "/config.json"), 1);
    EXPECT_EQ(readFile(root() / "config.json"), R"({"model_type": "llama", "changed": true})");
}

TEST_P(HubClientTest, TransferBrokenOffOnceIsAskedForAgainInTheSameRun)
{
    constexpr int64_t cut = 1'234'567;
    for (const bool ignoreRange : {false, true}) {
        SCOPED_TRACE(ignoreRange ? "server ignores the range" : "server honours the range");
        fs::remove_all(dir);
        hub.clearRequests();
        // With the range ignored, the second answer begins again at byte 0 and must replace the
        // first 1,234,567 bytes instead of being appended to them.
        hub.ignoreRange = ignoreRange;
        hub.cutAfterBytes = cut;
        std::vector<hub::Progress> reports;
        EXPECT_EQ(snapshot(&reports), root());
        expectCompleteCopy();
        EXPECT_EQ(hubtest::sha256Hex(readFile(root() / "model.safetensors")),
                  hub::VersionRecord::load(hub::RepoFolder(dir, LoopbackHub::repoID).recordPath("model.safetensors"))
                      ->etag);

        const auto transfers = hub.transfersOf("model.safetensors");
        ASSERT_EQ(transfers.size(), 2u);
        EXPECT_EQ(transfers[0].range, "");
        EXPECT_EQ(transfers[0].bytesSent, cut);
        EXPECT_EQ(transfers[1].range, "bytes=" + std::to_string(cut) + "-");
        // 3,000,000 - 1,234,567 = 1,765,433 bytes when the range is honoured, all 3,000,000 when
        // it is ignored.
        EXPECT_EQ(transfers[1].bytesSent, static_cast<int64_t>(largeSize) - (ignoreRange ? 0 : cut));
        expectSmoothProgress(reports, matchingTotal);
    }
}

TEST_P(HubClientTest, InterruptedTransferResumesWithTheRemainingBytesOnly)
{
    // The connection always breaks off at the same byte: the run asks again a few times, gives up
    // with the error and keeps what it has for the next run.
    constexpr int64_t cut = 1'234'567;
    // Far more cuts than the client has retries, so the run cannot get past the cut.
    hub.cutTransfers = 1000;
    hub.cutAfterBytes = cut;
    EXPECT_NE(snapshotError(client()).find("Could not reach the model hub"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "model.safetensors"));
    const auto attempts = hub.transfersOf("model.safetensors");
    // The first attempt plus the default number of retries, which client() leaves unchanged.
    ASSERT_EQ(attempts.size(), 1u + hub::HubOptions{}.transferRetries);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i].range, "bytes=" + std::to_string(cut) + "-");
        // The cut is at a fixed position in the file, so an attempt that resumes there gets
        // nothing.
        EXPECT_EQ(attempts[i].bytesSent, 0);
    }

    hub.cutAfterBytes = -1;
    hub.clearRequests();
    std::vector<hub::Progress> reports;
    snapshot(&reports);
    expectCompleteCopy();

    const auto transfers = hub.transfersOf("model.safetensors");
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].range, "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(transfers[0].bytesSent, static_cast<int64_t>(largeSize) - cut);
    // The first run already finished config.json, so progress starts at 1,234,567 + 23 = 1,234,590
    // or later, not at 0.
    EXPECT_GE(reports.front().completedBytes, cut + static_cast<int64_t>(configText.size()));
    expectSmoothProgress(reports, matchingTotal);
}

TEST_P(HubClientTest, CompletePartialFileLeftByACrashIsVerifiedAndMovedIntoPlace)
{
    const auto content = hubtest::patternBytes(largeSize, 1);
    const hub::RepoFolder folder(dir, LoopbackHub::repoID);
    // The path depends on the content hash as well as the name, which ties a partial file to one
    // version of the file.
    const auto partial = folder.partialPath("model.safetensors", hubtest::sha256Hex(content));
    struct Case {
        std::string partialContent;
        std::string expectedError;
    };
    auto damaged = content;
    // Flips one bit and keeps the length, so a size check would pass and the hash alone can tell.
    damaged[12345] ^= 1;
    const Case cases[] = {{content, "(no error)"}, {damaged, "Hash mismatch for model.safetensors"}};
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(partial.parent_path());
        std::ofstream(partial, std::ios::binary) << c.partialContent;
        hub.clearRequests();
        EXPECT_EQ(snapshotError(client()), c.expectedError);
        EXPECT_TRUE(hub.transfersOf("model.safetensors").empty());
        // The good partial file has been moved into place. The damaged one must be gone too, or
        // later runs would find the same full-length file and fail again.
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_EQ(fs::exists(root() / "model.safetensors"), c.expectedError == "(no error)");
    }
}

TEST_P(HubClientTest, ServerIgnoringTheRangeMakesTheFileStartOver)
{
    hub.cutTransfers = 1000;
    hub.cutAfterBytes = 2'000'000;
    EXPECT_NE(snapshotError(client()).find("Could not reach the model hub"), std::string::npos);
    hub.cutAfterBytes = -1;
    hub.ignoreRange = true;
    hub.clearRequests();
    std::vector<hub::Progress> reports;
    snapshot(&reports);
    expectCompleteCopy();
    // 3,000,000 + 18 bytes: the large file in full, although 2,000,000 bytes of it were on disk,
    // and the tokenizer file. config.json is missing from the sum because the first run completed
    // it.
    EXPECT_EQ(hub.contentBytesSent(), static_cast<int64_t>(largeSize + tokenizerText.size()));
    expectSmoothProgress(reports, matchingTotal);
}

TEST_P(HubClientTest, CorruptedTransferIsCaughtByTheHashAndNothingIsKept)
{
    hub.corrupt = true;
    EXPECT_EQ(snapshotError(client()), "Hash mismatch for model.safetensors");
    EXPECT_FALSE(fs::exists(root() / "model.safetensors"));
    EXPECT_FALSE(fs::exists(root() / ".ondrel/records/model.safetensors.json"));
    // The partial folder itself may remain, but not a file in it: bytes that failed the hash must
    // not be resumed.
    EXPECT_FALSE(fs::exists(root() / ".ondrel/partial") && !fs::is_empty(root() / ".ondrel/partial"));

    hub.corrupt = false;
    snapshot();
    expectCompleteCopy();
}

TEST_P(HubClientTest, HttpErrorsFailWithTheStatus)
{
    struct Case {
        // A pointer to member lets one loop set a different status switch of the server in each
        // case.
        std::atomic<int> LoopbackHub::*status;
        int code;
        const char* message;
    };
    // The messages name config.json because it is the first file handled. An unavailable listing
    // makes the client try the local copy, so that message also says why the copy did not help;
    // with the 503 on content there is no such addition.
    const Case cases[] = {
        {&LoopbackHub::listingStatus, 404, "The model hub has no repository owner/model at revision main (HTTP 404)"},
        {&LoopbackHub::listingStatus, 401,
         "The model hub refused access to repository owner/model at revision main (HTTP 401)"},
        {&LoopbackHub::headStatus, 403,
         "The model hub refused access to file config.json of repository owner/model (HTTP 403)"},
        {&LoopbackHub::contentStatus, 404,
         "The model hub has no file config.json of repository owner/model (HTTP 404)"},
        {&LoopbackHub::listingStatus, 500, "The model hub is unavailable (HTTP 500). Repository not available locally"},
        {&LoopbackHub::contentStatus, 503, "The model hub is unavailable (HTTP 503)"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        hub.*c.status = c.code;
        EXPECT_EQ(snapshotError(client()), c.message);
        // Back to normal, or the next case would fail at this case's step.
        hub.*c.status = 200;
    }
}

TEST_P(HubClientTest, RefusedRepositoryFailsWithTheHubsReasonOnOneLine)
{
    struct Case {
        const char* name;
        LoopbackHub::Refusal refusal;
        std::string message;
    };
    const std::string refusedRepository = "The model hub refused access to repository owner/model at revision main";
    // The reason comes from the error field of JSON, the X-Error-Message header or plain text; an
    // HTML page is not quoted. In the last case the escape byte and the invalid 0xff each become
    // '?', while the line break with its spaces and the tab each shrink to one space and the final
    // newline goes. This gives "denied?[2J by policy?".
    const Case cases[] = {
        {"as huggingface.co refuses here",
         {},
         refusedRepository + " (HTTP 403): Container policy allows only some Hugging Face models"},
        {"an error in JSON",
         {401, R"({"error": "Invalid credentials in Authorization header"})", "application/json; charset=utf-8", "",
          false, ""},
         refusedRepository + " (HTTP 401): Invalid credentials in Authorization header"},
        {"a gated repository's files, with X-Error-Message",
         {403, "", "",
          "Access to model owner/model is restricted. Visit https://huggingface.co/owner/model to ask for access.",
          true, ""},
         "The model hub refused access to file config.json of repository owner/model (HTTP 403): Access to model "
         "owner/model is restricted. Visit https://huggingface.co/owner/model to ask for access."},
        {"a proxy's page",
         {403, "<html><body><h1>403 Forbidden</h1></body></html>", "text/html", "", false, ""},
         refusedRepository + " (HTTP 403)"},
        {"terminal control bytes",
         {403, "denied\x1b[2J\r\n  by\tpolicy\xff\n", "text/plain", "", false, ""},
         refusedRepository + " (HTTP 403): denied?[2J by policy?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        hub.refusal = c.refusal;
        hub.clearRequests();
        EXPECT_EQ(snapshotError(client()), c.message);
        EXPECT_EQ(hub.contentGets(), 0);
        EXPECT_FALSE(fs::exists(root() / "config.json"));
    }
}

TEST_P(HubClientTest, HeaderBytesThatAreNotUtf8AreStoredSafelyAndTheNextRunIsAQuickPass)
{
    // For a redirected large file the tag of the content is in X-Linked-Etag, so the bad bytes
    // have to go there to matter.
    const bool redirected = GetParam() == LoopbackHub::LargeFiles::redirected;
    struct Case {
        const char* name;
        std::string file;
        std::string header;
        std::string value;
        // The value of a new version that an encoding of the first one which is not one-to-one
        // would take for the same.
        std::string nextValue;
    };
    // If the bytes ff fe were stored as %FF%FE and '%' itself were left alone, the next tag, which
    // literally contains "%FF%FE", would look the same and the new version would be missed. The
    // commit has no next value because its case checks only storage and the quick pass.
    const Case cases[] = {
        {"a small file's entity tag", "config.json", "ETag", "\"v1\xff\xfe\"", "\"v1%FF%FE\""},
        {"a large file's entity tag", "model.safetensors", redirected ? "X-Linked-Etag" : "ETag", "\"\x80 \x81\"",
         "\"%80%20%81\""},
        {"the commit", "config.json", "X-Repo-Commit", "0123456789abcdef\xc3\x28", ""},
    };
    const hub::RepoFolder folder(dir, LoopbackHub::repoID);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        hub.setHeadHeader(c.file, c.header, c.value);
        EXPECT_EQ(snapshotError(client()), "(no error)");
        expectCompleteCopy();
        const auto record = hub::VersionRecord::load(folder.recordPath(c.file));
        ASSERT_TRUE(record);
        // Holds in the commit case too: the unusable header value must not end up in the record.
        EXPECT_EQ(record->commit, LoopbackHub::commit);

        hub.clearRequests();
        EXPECT_EQ(snapshotError(client()), "(no error)");
        // The stored tag has to compare equal to the same raw bytes when they arrive again.
        EXPECT_EQ(hub.contentGets(), 0);

        if (!c.nextValue.empty()) {
            const std::string changed =
                c.file == "config.json" ? configText + " " : hubtest::patternBytes(largeSize, 9);
            const std::string original = readFile(root() / c.file);
            hub.setContent(c.file, changed);
            hub.setHeadHeader(c.file, c.header, c.nextValue);
            hub.clearRequests();
            EXPECT_EQ(snapshotError(client()), "(no error)");
            EXPECT_EQ(hub.transfersOf(c.file).size(), 1u);
            EXPECT_EQ(hubtest::sha256Hex(readFile(root() / c.file)), hubtest::sha256Hex(changed));
            // The next case checks for the original content through expectCompleteCopy.
            hub.setContent(c.file, original);
        }
        hub.setHeadHeader(c.file, c.header, "");
    }
}

TEST_P(HubClientTest, UnreachableHubFallsBackToTheVerifiedLocalCopy)
{
    snapshot();
    // The inner scope destroys the second server, which leaves an address where nothing listens.
    std::string closedEndpoint;
    {
        LoopbackHub gone;
        closedEndpoint = gone.endpoint();
    }
    const std::string endpoints[] = {
        closedEndpoint,  // connection refused
        "https://" + hub.endpoint().substr(std::string("http://").size()),  // TLS handshake fails
    };
    for (const auto& endpoint : endpoints)
        EXPECT_EQ(client({}, {}, endpoint).snapshot(LoopbackHub::repoID, "main", modelPatterns, dir, nullptr), root())
            << endpoint;

    hub.clearRequests();
    // Here the hub can be reached but answers with a server error, which must lead to the local
    // copy as well.
    hub.headStatus = 502;
    EXPECT_EQ(snapshot(), root());
    EXPECT_EQ(hub.contentGets(), 0);

    // Opening for both reading and writing avoids truncation, so one byte changes and the size
    // stays the same. Only hashing the file can reveal that.
    std::fstream tamper(root() / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
    tamper.seekp(100);
    tamper.put('x');
    tamper.close();
    // 29 is the length of the expected opening words. The next check wants the reason the local
    // copy was turned down in the same message.
    EXPECT_EQ(snapshotError(client({}, {}, closedEndpoint)).substr(0, 29), "Could not reach the model hub");
    EXPECT_NE(snapshotError(client({}, {}, closedEndpoint)).find(". Hash mismatch for model.safetensors"),
              std::string::npos);
}

TEST_P(HubClientTest, UntrustedCertificateIsRefused)
{
    // The fixture's server speaks plain HTTP, so this needs a second one with TLS.
    LoopbackHub tlsHub(true);
    tlsHub.addFile("config.json", configText, false);
    const auto error = snapshotError(client({}, {}, tlsHub.endpoint()));
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_NE(error.find("Repository not available locally"), std::string::npos) << error;
    // Not even the repository's folder may be made before the hub has been accepted.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_P(HubClientTest, NoNetworkOrMeteredUsesTheLocalCopyWithoutRequests)
{
    const hub::NetworkStatus paths[] = {{false, false}, {true, true}};
    for (const auto& network : paths)
        EXPECT_EQ(snapshotError(client(network)), "Repository not available locally");
    // Not even the file list may be asked for on these two network states.
    EXPECT_TRUE(hub.requests().empty());

    snapshot();
    hub.clearRequests();
    for (const auto& network : paths)
        EXPECT_EQ(snapshot(nullptr, network), root());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_P(HubClientTest, MaliciousListingIsRefusedAndNothingIsWritten)
{
    // Covers climbing out with "..", an absolute path, a backslash, a drive prefix, the client's
    // own record folder and a NUL byte. The last needs its length given, 3 + 1 + 5 = 9, because a
    // string made from a plain literal would stop at the NUL.
    const std::string paths[] = {
        "../escape.json",
        "/tmp/absolute.json",
        "nested/../../escape.json",
        "dir\\escape.json",
        "C:escape.json",
        ".ondrel/records/config.json.json",
        std::string("nul\0.json", 9),
    };
    for (const auto& path : paths) {
        // The harmless config.json comes first, so this also shows that the whole list is checked
        // before anything is fetched. dump() escapes the backslash and the NUL, which keeps the
        // body valid JSON.
        hub.listingBody = std::string(R"({"sha": ")") + LoopbackHub::commit +
            R"(", "siblings": [{"rfilename": "config.json"}, {"rfilename": )" + nlohmann::json(path).dump() + "}]}";
        EXPECT_NE(snapshotError(client()).find("Refusing unsafe file path"), std::string::npos) << path;
        EXPECT_EQ(filesUnder(dir), std::vector<std::string>{}) << path;
        EXPECT_EQ(hub.contentGets(), 0);
    }
    // Not JSON at all, a file list of the wrong type, and a file name of the wrong type must all
    // end in the same message, not in a JSON exception.
    for (const auto* body : {"not json", R"({"siblings": {}})", R"({"siblings": [{"rfilename": 7}]})"}) {
        hub.listingBody = body;
        EXPECT_EQ(snapshotError(client()), "The model hub sent an unreadable file list for owner/model") << body;
    }
}

TEST_P(HubClientTest, TokenGoesOnlyToTheHubAndIsNeverShown)
{
    const std::string token = "hf_secret_token_123";
    client({}, token).snapshot(LoopbackHub::repoID, "main", modelPatterns, dir, nullptr);
    expectCompleteCopy();
    for (const auto& request : hub.requests()) {
        // Paths under /cdn/ are where the server redirects large files. The token must be dropped
        // on the way there, yet sent with the other requests.
        if (request.path.rfind("/cdn/", 0) == 0)
            EXPECT_EQ(request.authorization, "") << request.path;
        else
            EXPECT_EQ(request.authorization, "Bearer " + token) << request.method << " " << request.path;
    }

    hub.listingStatus = 401;
    EXPECT_EQ(snapshotError(client({}, token)).find(token), std::string::npos);
}

TEST(HubOptions, EnvironmentOverridesEndpointAndSetsToken)
{
    struct Case {
        const char* endpoint;
        const char* token;
        std::string expectedEndpoint;
        std::optional<std::string> expectedToken;
    };
    // Null means the variable is unset, an empty string that it is set but empty. Both must give
    // the default endpoint and no token.
    const Case cases[] = {
        {nullptr, nullptr, "https://huggingface.co", std::nullopt},
        {"http://127.0.0.1:8080", "hf_abc", "http://127.0.0.1:8080", "hf_abc"},
        {"", "", "https://huggingface.co", std::nullopt},
    };
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so each case sets or clears both
        // variables, and the test clears them at the end.
        c.endpoint ? ::setenv("ONDREL_HUB_ENDPOINT", c.endpoint, 1) : ::unsetenv("ONDREL_HUB_ENDPOINT");
        c.token ? ::setenv("ONDREL_HUB_TOKEN", c.token, 1) : ::unsetenv("ONDREL_HUB_TOKEN");
        const auto options = hub::HubOptions::fromEnvironment();
        EXPECT_EQ(options.endpoint, c.expectedEndpoint);
        EXPECT_EQ(options.token, c.expectedToken);
    }
    ::unsetenv("ONDREL_HUB_ENDPOINT");
    ::unsetenv("ONDREL_HUB_TOKEN");
}

TEST_P(HubClientTest, ConcurrentAttemptsFetchEachFileOnce)
{
    // Slows the transfers so that the two runs overlap.
    hub.delayPerChunkMs = 20;
    std::string errors[2];
    std::thread attempts[2];
    // Each thread writes its own slot, and the slots are read after both joins. Both clients live
    // in one process, so a lock held by the process as a whole, as with fcntl, would not keep them
    // apart.
    for (int i = 0; i < 2; ++i)
        attempts[i] = std::thread([&, i] { errors[i] = snapshotError(client()); });
    for (auto& attempt : attempts)
        attempt.join();
    EXPECT_EQ(errors[0], "(no error)");
    EXPECT_EQ(errors[1], "(no error)");
    expectCompleteCopy();
    EXPECT_EQ(hub.transfersOf("model.safetensors").size(), 1u);
    // One fetch for each of the three matching files, over both runs together.
    EXPECT_EQ(hub.contentGets(), 3);
}

TEST_P(HubClientTest, FullDiskFailsClearlyAndKeepsCompleteFiles)
{
    snapshot();
    hub.setContent("model.safetensors", hubtest::patternBytes(largeSize, 3));
    hub.setContent("nested/tokenizer.json", R"({"version": "2.0"})");

    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG, "File too large", and the client can report it.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard
    // limit again. The new large file of 3,000,000 bytes cannot fit.
    limited.rlim_cur = 1'000'000;
    setrlimit(RLIMIT_FSIZE, &limited);
    const auto error = snapshotError(client());
    // Limit and handler apply to the whole process, so they are put back before any check can
    // fail.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(error, "Could not write model.safetensors: File too large");
    EXPECT_EQ(readFile(root() / "model.safetensors"), hubtest::patternBytes(largeSize, 1));
    // Without a network the local copy has to pass its check, so the old file and its record must
    // still belong together after the failed update.
    EXPECT_EQ(client({false, false}).snapshot(LoopbackHub::repoID, "main", modelPatterns, dir, nullptr), root());

    snapshot();
    EXPECT_EQ(readFile(root() / "model.safetensors"), hubtest::patternBytes(largeSize, 3));
    EXPECT_EQ(readFile(root() / "nested/tokenizer.json"), R"({"version": "2.0"})");
}

INSTANTIATE_TEST_SUITE_P(LargeFiles, HubClientTest,
                         ::testing::Values(LoopbackHub::LargeFiles::served, LoopbackHub::LargeFiles::redirected),
                         [](const ::testing::TestParamInfo<LoopbackHub::LargeFiles>& info) {
                             // Becomes the end of the test's name instead of an index; GoogleTest
                             // accepts only letters, digits and underscores here.
                             return info.param == LoopbackHub::LargeFiles::served ? "served" : "redirected";
                         });

}  // namespace
