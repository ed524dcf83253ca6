/*
 * Maps repository ids and the hub's file paths to places on disk and refuses those that would
 * leave the repository folder. A path is first checked as text, then resolved on disk, since a
 * symbolic link can lead elsewhere although the text looks harmless. Version records, partial
 * downloads and the lock live in a bookkeeping folder under the root, a name that repository files
 * may not use as their first component.
 */
#include "hub/RepoFolder.h"

#include "hub/HubError.h"
#include "hub/Sha256.h"

#include <algorithm>
#include <cctype>

namespace hub {

namespace fs = std::filesystem;

namespace {

// The hub's own names never start with a dot; the app keeps folders of its own under dotted
// names beside the repositories' (the 4-bit copies), which no repository can then take.
bool isPlainComponent(const std::string& component)
{
    if (component.empty() || component.front() == '.')
        return false;
    for (unsigned char c : component)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

// Makes refused names fit for an error message: a line break becomes \x0a instead of splitting the
// text.
std::string printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// File-name part that ties a partial download to its version. A tag of up to 128 letters and
// digits, such as a SHA-256, is used as it is; others become "h" and 16 hex digits of their hash.
// Either way the key holds no dot or slash, which the removal of stale partials relies on.
std::string partialKey(const std::string& etag)
{
    const bool plain = !etag.empty() && etag.size() <= 128 &&
        std::all_of(etag.begin(), etag.end(), [](unsigned char c) { return std::isalnum(c); });
    if (plain)
        return etag;
    // A hash that is the same in every build, so a partial file still resumes after an upgrade.
    Sha256 hash;
    hash.update(etag.data(), etag.size());
    std::string key = hash.hexDigest().substr(0, 16);
    return key.insert(0, 1, 'h');
}

}  // namespace

// Needs exactly one slash: in "a/b/c" the second part is "b/c", whose slash is not an accepted
// character.
bool RepoFolder::isValidRepoID(const std::string& repoID)
{
    const auto slash = repoID.find('/');
    return slash != std::string::npos && isPlainComponent(repoID.substr(0, slash)) &&
        isPlainComponent(repoID.substr(slash + 1));
}

RepoFolder::RepoFolder(const fs::path& destination, const std::string& repoID)
    : repoID_(repoID)
{
    if (!isValidRepoID(repoID))
        throw HubError("Invalid repository id: \"" + printable(repoID) + "\"");
    const auto slash = repoID.find('/');
    root_ = destination / repoID.substr(0, slash) / repoID.substr(slash + 1);
}

bool RepoFolder::isSafeRelativePath(const std::string& relativePath)
{
    if (relativePath.empty() || relativePath.front() == '/')
        return false;
    // A drive prefix such as "C:" is refused, as some systems would take it for an absolute path.
    if (relativePath.size() >= 2 && std::isalpha(static_cast<unsigned char>(relativePath[0])) && relativePath[1] == ':')
        return false;
    for (unsigned char c : relativePath)
        if (c < 0x20 || c == 0x7f || c == '\\')
            return false;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const auto end = relativePath.find('/', start);
        const auto component = relativePath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty components also cover doubled and trailing slashes: "a//b" and "a/" are both
        // refused.
        if (component.empty() || component == "." || component == "..")
            return false;
        // Only the first component matters, because the bookkeeping folder sits directly under the
        // root.
        if (first && component == bookkeepingName)
            return false;
        first = false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

fs::path RepoFolder::bookkeeping() const
{
    return root_ / bookkeepingName;
}

fs::path RepoFolder::lockPath() const
{
    return bookkeeping() / "lock";
}

void RepoFolder::checkInside(const fs::path& path, const std::string& relativePath) const
{
    std::error_code error;
    // Resolves links in the part of the path that exists, so this also works for files not yet
    // downloaded.
    const auto base = fs::weakly_canonical(root_, error);
    const auto resolved = error ? fs::path{} : fs::weakly_canonical(path, error);
    // Compares whole components, so a sibling folder "repo2" does not pass as being inside "repo".
    // The path is inside when all of the root's components were matched.
    const auto [baseEnd, _] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (error || baseEnd != base.end())
        throw HubError("Refusing file path from the hub that leads outside the repository folder: \"" +
                       printable(relativePath) + "\"");
}

fs::path RepoFolder::filePath(const std::string& relativePath) const
{
    if (!isSafeRelativePath(relativePath))
        throw HubError("Refusing unsafe file path from the hub: \"" + printable(relativePath) + "\"");
    const auto path = root_ / fs::path(relativePath);
    checkInside(path, relativePath);
    return path;
}

fs::path RepoFolder::recordPath(const std::string& relativePath) const
{
    // Called only for its checks on the file's own path; the record's path is checked separately
    // below.
    filePath(relativePath);
    const auto path = bookkeeping() / "records" / (relativePath + ".json");
    checkInside(path, relativePath);
    return path;
}

fs::path RepoFolder::partialPath(const std::string& relativePath, const std::string& etag) const
{
    filePath(relativePath);
    const auto path = bookkeeping() / "partial" / (relativePath + "." + partialKey(etag) + ".part");
    checkInside(path, relativePath);
    return path;
}

void RepoFolder::removeStalePartials(const std::string& relativePath) const
{
    // Any tag would do here, as only the parent folder of the result is used.
    const auto sample = partialPath(relativePath, "x");
    const auto prefix = fs::path(relativePath).filename().string() + ".";
    std::error_code error;
    // If the folder does not exist, `error` is set and the loop has nothing to visit.
    for (const auto& entry : fs::directory_iterator(sample.parent_path(), error)) {
        const auto name = entry.path().filename().string();
        // Between the prefix and ".part" there must be a key without a dot. For "model.bin" this
        // removes "model.bin.abc.part" but keeps "model.bin.index.abc.part", which belongs to the
        // file "model.bin.index".
        if (name.starts_with(prefix) && name.ends_with(".part") && name.find('.', prefix.size()) == name.size() - 5)
            fs::remove(entry.path(), error);
    }
}

}  // namespace hub
