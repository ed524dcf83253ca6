#pragma once

#include "hub/FilePatterns.h"
#include "hub/RepoFolder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace hub {

// The local copy of a repository as it stands, used without asking the hub: when there is no
// network, when the connection is metered, or when the hub cannot be reached.
class LocalCopy {
public:
    LocalCopy(const RepoFolder& folder, const FilePatterns& patterns);

    // Checks that the folder holds files matching the patterns, each with its version record, and
    // that every file whose record is a SHA-256 still has that hash. Returns the folder; throws
    // HubError with "Repository not available locally", "No files available locally for this
    // repository", "Metadata not available for <path>" or "Hash mismatch for <path>".
    std::filesystem::path verify() const;

    // Relative paths of the matching files present, outside the bookkeeping folder, sorted.
    std::vector<std::string> files() const;

private:
    const RepoFolder& folder_;
    const FilePatterns& patterns_;
};

}  // namespace hub
