#pragma once

#include "hub/HttpClient.h"

#include <cstdint>
#include <string>

namespace hub {

// One file of the repository as the hub has it now.
struct RemoteFile {
    std::string path;  // relative path in the repository (already checked)
    std::string url;  // where to GET it
    std::string commit;
    // The hub's entity tag, unquoted, as printable ASCII: a header's bytes may be anything, so each
    // byte outside 0x21-0x7e, and '%', is written as %XX (one-to-one, so a changed tag stays
    // changed). For large files the SHA-256 of the content, which passes unchanged.
    std::string etag;
    int64_t size = 0;

    // The file as the hub's HEAD answer for `url` describes it: a large file's by X-Linked-Etag and
    // X-Linked-Size when it has them (the public hub's redirect to its content network), otherwise
    // by ETag and Content-Length. An X-Repo-Commit that is not a commit id gives way to
    // `listingCommit`. Throws HubError when the answer names no version or no size.
    static RemoteFile fromHead(const HttpResponse& head, const std::string& path, const std::string& url,
                               const std::string& listingCommit);
};

}  // namespace hub
