// What the download client reads from the hub and from its own bookkeeping. An input that starts
// with '{' is read as the hub's file listing (each listed path then goes through the path checks and
// the download patterns) and as a version record; any other input is one file path of a listing.
#include "ScratchFile.h"

#include "hub/FilePatterns.h"
#include "hub/HubError.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const hub::RepoFolder folder(ScratchFile::folder() / "models", "owner/repo");
    static const hub::FilePatterns patterns({"*.json", "*.safetensors", "tokenizer.model", "original/"});
    static const ScratchFile record("record.json");
    const std::string input(reinterpret_cast<const char*>(data), size);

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
    if (const auto version = hub::VersionRecord::load(record.path()))
        version->isContentHash();
    return 0;
}
