/*
 * Finds and checks the files of a repository folder without contacting the hub. verify() takes the
 * matching paths from files() and requires a version record for each, stopping at the first
 * failure. The object holds references to the folder and the patterns, so both must outlive it.
 */
#include "hub/LocalCopy.h"

#include "hub/HubError.h"
#include "hub/Sha256.h"
#include "hub/VersionRecord.h"

#include <algorithm>

namespace hub {

namespace fs = std::filesystem;

LocalCopy::LocalCopy(const RepoFolder& folder, const FilePatterns& patterns)
    : folder_(folder)
    , patterns_(patterns)
{ }

std::vector<std::string> LocalCopy::files() const
{
    std::vector<std::string> found;
    std::error_code error;
    // With the error_code overloads a missing or unreadable folder gives an empty list instead of
    // an exception.
    fs::recursive_directory_iterator it(folder_.root(), error), end;
    for (; !error && it != end; it.increment(error)) {
        const auto relative = it->path().lexically_relative(folder_.root()).generic_string();
        // Only the top-level entry of this name is skipped; a deeper one is treated like any
        // other.
        if (it.depth() == 0 && it->path().filename() == RepoFolder::bookkeepingName) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(error) && patterns_.matches(relative))
            found.push_back(relative);
    }
    std::sort(found.begin(), found.end());
    return found;
}

fs::path LocalCopy::verify() const
{
    std::error_code error;
    if (!fs::is_directory(folder_.root(), error))
        throw HubError("Repository not available locally");
    const auto present = files();
    if (present.empty())
        throw HubError("No files available locally for this repository");
    for (const auto& relative : present) {
        if (!RepoFolder::isSafeRelativePath(relative))
            throw HubError("Metadata not available for " + relative);
        const auto record = VersionRecord::load(folder_.recordPath(relative));
        if (!record)
            throw HubError("Metadata not available for " + relative);
        // Records without a content hash give nothing to compare, so those files pass on having a
        // record. Hashing reads the whole file, which takes time for large ones.
        if (record->isContentHash() && Sha256::ofFile(folder_.filePath(relative)) != record->etag)
            throw HubError("Hash mismatch for " + relative);
    }
    return folder_.root();
}

}  // namespace hub
