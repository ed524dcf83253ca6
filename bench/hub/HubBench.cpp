// Throughput of the hub client: downloading a 1 GB file from the loopback hub, next to what a bare
// libcurl GET of the same bytes reaches (the ceiling of the loopback server), and checking a 1.8 GB
// local copy offline (SHA-256 of every byte). Data is generated in a temporary folder and removed.

#include "LoopbackHub.h"

#include "hub/HubClient.h"
#include "hub/RepoFolder.h"
#include "hub/Sha256.h"
#include "hub/VersionRecord.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t downloadBytes = 1'000'000'000;
constexpr std::size_t localCopyBytes = 1'800'000'000;

// Any folder left under the same name is deleted first, so the caller starts with an empty one.
// The process id in the name keeps two runs at once apart. The caller removes the folder when
// done.
fs::path scratch(const char* name)
{
    auto dir = fs::temp_directory_path() / ("ondrel-hub-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

hubtest::LoopbackHub& loopbackHub()
{
    // Built on the first call and kept until the process ends, so both download benchmarks share
    // one server. Each calls this ahead of its loop, which keeps generating the gigabyte out of
    // the timing.
    static hubtest::LoopbackHub* hub = [] {
        auto* created = new hubtest::LoopbackHub;
        created->addFile("config.json", R"({"model_type": "llama"})", false);
        created->addFile("model.safetensors", hubtest::patternBytes(downloadBytes, 1), true);
        return created;
    }();
    return *hub;
}

void BM_Download1GB(benchmark::State& state)
{
    auto& hub = loopbackHub();
    const auto dir = scratch("download");
    hub::HubOptions options;
    options.endpoint = hub.endpoint();
    hub::HubClient client(options, std::make_shared<hub::FixedNetworkPath>(hub::NetworkStatus{}));
    for (auto _ : state) {
        state.PauseTiming();
        // Done untimed, so files an earlier iteration left there cannot stand in for a transfer.
        fs::remove_all(dir / "owner");
        state.ResumeTiming();
        client.snapshot(hubtest::LoopbackHub::repoID, "main", {"*.safetensors", "*.json"}, dir, nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * downloadBytes));
    fs::remove_all(dir);
}

// libcurl aborts a transfer when the callback returns a count other than the one it was handed, so
// this claims every byte and stores none.
extern "C" size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

void BM_LoopbackCeiling1GB(benchmark::State& state)
{
    auto& hub = loopbackHub();
    // The path ends in the digest of the content, so patternBytes needs the same arguments here as
    // in loopbackHub.
    const auto url = hub.endpoint() + "/cdn/" + hubtest::sha256Hex(hubtest::patternBytes(downloadBytes, 1));
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        // curl_easy_setopt is variadic and reads this option as a long, hence the L suffix.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
        if (curl_easy_perform(curl) != CURLE_OK)
            state.SkipWithError("transfer failed");
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * downloadBytes));
}

void BM_VerifyLocalCopy1_8GB(benchmark::State& state)
{
    const auto dir = scratch("verify");
    const hub::RepoFolder folder(dir, "owner/model");
    {
        fs::create_directories(folder.root());
        std::ofstream out(folder.filePath("model.safetensors"), std::ios::binary);
        hub::Sha256 hash;
        const auto block = hubtest::patternBytes(64 << 20, 5);
        // One 64 MiB block is written repeatedly, so memory use stays small: 26 full blocks make
        // 1,744,830,464 bytes and a last piece of 55,169,536 completes the file. The hash takes
        // the same pieces, so its digest matches the file.
        for (std::size_t written = 0; written < localCopyBytes; written += block.size()) {
            const auto size = std::min(block.size(), localCopyBytes - written);
            out.write(block.data(), static_cast<std::streamsize>(size));
            hash.update(block.data(), size);
        }
        hub::VersionRecord{"commit", hash.hexDigest(), static_cast<int64_t>(localCopyBytes),
                           hub::VersionRecord::currentTime()}
            .save(folder.recordPath("model.safetensors"));
    }
    hub::HubClient offline({}, std::make_shared<hub::FixedNetworkPath>(hub::NetworkStatus{false, false}));
    for (auto _ : state)
        offline.snapshot("owner/model", "main", {"*.safetensors", "*.json"}, dir, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * localCopyBytes));
    fs::remove_all(dir);
}

// Wall time is used because a transfer also waits on the socket, which CPU time would leave out.
BENCHMARK(BM_LoopbackCeiling1GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Download1GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_VerifyLocalCopy1_8GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
