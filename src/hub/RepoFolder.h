#pragma once

#include <filesystem>
#include <string>

namespace hub {

// The local copy of one repository: <destination>/<owner>/<repo>/ holding the repository's files at
// their paths, plus the client's bookkeeping folder (version records, partial downloads, the lock).
// File paths come from the hub's listing and are untrusted: every path is checked here before it is
// turned into a local path, so nothing is ever written outside the repository folder.
class RepoFolder {
public:
    static constexpr const char* bookkeepingName = ".ondrel";

    // Throws HubError for a repository id that is not isValidRepoID.
    RepoFolder(const std::filesystem::path& destination, const std::string& repoID);

    // "owner/name", each of letters, digits, '-', '_' and '.', not starting with '.'.
    static bool isValidRepoID(const std::string& repoID);

    const std::string& repoID() const { return repoID_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path lockPath() const;

    // Throws HubError for an unsafe path: empty, absolute, a drive letter, "..", ".", empty
    // components, a backslash, a NUL or another control character, inside the bookkeeping folder,
    // or resolving (through links already on disk) outside the repository folder.
    std::filesystem::path filePath(const std::string& relativePath) const;
    std::filesystem::path recordPath(const std::string& relativePath) const;
    // Partial downloads are kept per version tag, so a partial file only ever resumes the same version.
    std::filesystem::path partialPath(const std::string& relativePath, const std::string& etag) const;
    // Removes partial downloads of other versions of the file; errors are ignored.
    void removeStalePartials(const std::string& relativePath) const;

    static bool isSafeRelativePath(const std::string& relativePath);

private:
    void checkInside(const std::filesystem::path& path, const std::string& relativePath) const;
    std::filesystem::path bookkeeping() const;

    std::string repoID_;
    std::filesystem::path root_;
};

}  // namespace hub
