#pragma once

#include "hub/HttpClient.h"
#include "hub/ProgressTracker.h"
#include "hub/RemoteFile.h"
#include "hub/RepoFolder.h"

#include <cstdint>

namespace hub {

// Fetches one file into a partial file in the bookkeeping folder, resuming an earlier partial file
// of the same version with a Range request (or starting over when the server ignores the range),
// asking again from where it stopped when a transfer breaks off (see HubOptions::transferRetries),
// checks its size and, where the entity tag is a SHA-256, its hash, and only then renames it into
// place and writes its version record.
class FileFetcher {
public:
    FileFetcher(HttpClient& http, const RepoFolder& folder, ProgressTracker& progress);

    // Throws HubError (a mismatch deletes the partial file), HubUnreachableError when the transfers
    // keep breaking off (the partial file is kept for the next attempt).
    void fetch(const RemoteFile& file);

    // Bytes of `file` already in a usable partial file.
    static int64_t partialBytes(const RepoFolder& folder, const RemoteFile& file);

private:
    HttpClient& http_;
    const RepoFolder& folder_;
    ProgressTracker& progress_;
};

}  // namespace hub
