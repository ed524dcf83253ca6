// What the download client reads from the hub and from its own bookkeeping. An input that starts
// with '{' is read as the hub's file listing (each listed path then goes through the path checks and
// the download patterns) and as a version record; one that starts with "HTTP/" is the head of the
// hub's answer to a HEAD of a file, whose description must then be recorded and read back as it
// is; any other input is one file path of a listing.
#include "ScratchFile.h"

#include "hub/FilePatterns.h"
#include "hub/HttpClient.h"
#include "hub/HubError.h"
#include "hub/RemoteFile.h"
#include "hub/RepoFolder.h"
#include "hub/RepoListing.h"
#include "hub/VersionRecord.h"

#include <cstdlib>
#include <string>

namespace {

// The checks a listed path goes through; `bookkeeping` adds the record and partial-download paths
// (each looks at the disk again, so only the input's own path takes them).
void checkPath(const hub::RepoFolder& folder, const hub::FilePatterns& patterns, const std::string& path,
               bool bookkeeping)
{
    patterns.matches(path);
    if (!hub::RepoFolder::isSafeRelativePath(path))
        return;
    try {
        const auto local = folder.filePath(path);
        // A path that passes the checks stays inside the repository folder.
        const auto relative = local.lexically_relative(folder.root());
        if (relative.empty() || *relative.begin() == "..")
            std::abort();
        if (bookkeeping) {
            folder.recordPath(path);
            folder.partialPath(path, path);
        }
    } catch (const hub::HubError&) { }
}

bool printableAscii(const std::string& text)
{
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}

// A record saved and loaded again must be the same record: whatever the hub sent, a fetched file
// is recorded, or the next run would fetch it again and fail the same way.
void checkRoundTrip(const hub::VersionRecord& record, const ScratchFile& file)
{
    record.save(file.path());
    const auto loaded = hub::VersionRecord::load(file.path());
    if (!loaded || loaded->commit != record.commit || loaded->etag != record.etag || loaded->size != record.size ||
        loaded->time != record.time)
        std::abort();
}

void checkHeadAnswer(const hub::RepoFolder& folder, const std::string& input, const ScratchFile& recordFile)
{
    hub::HttpResponse head;
    head.status = 200;
    for (std::size_t start = 0; start < input.size();) {
        auto end = input.find('\n', start);
        end = end == std::string::npos ? input.size() : end + 1;
        hub::HttpClient::addHeaderLine(input.substr(start, end - start), head.headers);
        start = end;
    }
    hub::RemoteFile file;
    try {
        file = hub::RemoteFile::fromHead(head, "model.safetensors", "https://huggingface.co/owner/repo/resolve/main",
                                         "0123456789abcdef0123456789abcdef01234567");
    } catch (const hub::HubError&) {
        return;
    }
    if (file.etag.empty() || !printableAscii(file.etag) || !printableAscii(file.commit) || file.size < 0)
        std::abort();
    checkRoundTrip({file.commit, file.etag, file.size, hub::VersionRecord::currentTime()}, recordFile);
    const auto relative = folder.partialPath(file.path, file.etag).lexically_relative(folder.root());
    if (relative.empty() || *relative.begin() == "..")
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const hub::RepoFolder folder(ScratchFile::folder() / "models", "owner/repo");
    static const hub::FilePatterns patterns({"*.json", "*.safetensors", "tokenizer.model", "original/"});
    static const ScratchFile record("record.json");
    static const ScratchFile savedRecord("saved-record.json");
    const std::string input(reinterpret_cast<const char*>(data), size);

    if (input.rfind("HTTP/", 0) == 0) {
        checkHeadAnswer(folder, input, savedRecord);
        return 0;
    }
    if (input.empty() || input.front() != '{') {
        checkPath(folder, patterns, input, true);
        return 0;
    }
    try {
        const auto listing = hub::RepoListing::parse(input, "owner/repo", "main");
        for (const auto& path : listing.paths)
            checkPath(folder, patterns, path, false);
    } catch (const hub::HubError&) { }
    record.write(data, size);
    if (const auto version = hub::VersionRecord::load(record.path())) {
        version->isContentHash();
        checkRoundTrip(*version, savedRecord);
    }
    return 0;
}
