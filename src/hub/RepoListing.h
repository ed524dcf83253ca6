#pragma once

#include <string>
#include <vector>

namespace hub {

// The hub's answer to "which files does this repository hold at this revision": the commit the
// revision resolves to and the relative path of every file. The paths are untrusted; RepoFolder
// checks each before it becomes a local path.
struct RepoListing {
    std::string commit;
    // The revision in file addresses: the listed commit, so that all files come from one commit.
    std::string revision;
    std::vector<std::string> paths;

    // Reads the JSON body of the listing of `repoID` asked for at `requestedRevision`. Throws
    // HubError when it is not an object with a list of files, each named by a string.
    static RepoListing parse(const std::string& body, const std::string& repoID, const std::string& requestedRevision);

    // Whether `text` is a commit id as the hub writes them (40 lowercase hexadecimal digits).
    static bool isCommitHash(const std::string& text);
};

}  // namespace hub
