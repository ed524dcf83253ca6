// What the download client reads from the hub and from its own bookkeeping: the input is read as
// the hub's file listing (each listed path then goes through the path checks and the download
// patterns), as a version record, and as one file path of the listing.
#include "ScratchFile.h"

#include "hub/FilePatterns.h"
#include "hub/HubError.h"
#include "hub/RepoFolder.h"
#include "hub/RepoListing.h"
#include "hub/VersionRecord.h"

#include <cstdlib>
#include <string>

namespace {

void checkPath(const hub::RepoFolder& folder, const hub::FilePatterns& patterns, const std::string& path)
{
    patterns.matches(path);
    try {
        const auto local = folder.filePath(path);
        // A path that passes the checks stays inside the repository folder.
        const auto relative = local.lexically_relative(folder.root());
        if (relative.empty() || *relative.begin() == "..")
            std::abort();
        folder.recordPath(path);
        folder.partialPath(path, path);
    } catch (const hub::HubError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const hub::RepoFolder folder(ScratchFile::folder() / "models", "owner/repo");
    static const hub::FilePatterns patterns({"*.json", "*.safetensors", "tokenizer.model", "original/"});
    static const ScratchFile record("record.json");
    const std::string input(reinterpret_cast<const char*>(data), size);

    try {
        const auto listing = hub::RepoListing::parse(input, "owner/repo", "main");
        for (const auto& path : listing.paths)
            checkPath(folder, patterns, path);
    } catch (const hub::HubError&) {
    }

    record.write(data, size);
    if (const auto version = hub::VersionRecord::load(record.path()))
        version->isContentHash();

    checkPath(folder, patterns, input);
    return 0;
}
