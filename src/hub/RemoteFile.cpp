/*
 * Turns the headers of a HEAD answer into a file description. The linked tag and size are
 * preferred over the plain ones, and an answer without a usable tag or size is refused.
 */
#include "hub/RemoteFile.h"

#include "hub/HubError.h"
#include "hub/RepoListing.h"

#include <algorithm>
#include <optional>

namespace hub {

namespace {

std::string header(const HttpResponse& response, const std::string& name)
{
    const auto it = response.headers.find(name);
    return it == response.headers.end() ? std::string() : it->second;
}

// Escaping '%' too keeps different tags different: a space becomes "%20", while a literal "%20"
// becomes "%2520".
std::string escapedTag(const std::string& bytes)
{
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    return text;
}

// The weak prefix has to go first, as it stands before the opening quote: W/"abc" becomes abc.
std::string normalizedEtag(std::string etag)
{
    if (etag.rfind("W/", 0) == 0)
        etag.erase(0, 2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
        etag = etag.substr(1, etag.size() - 2);
    return escapedTag(etag);
}

std::optional<int64_t> parseSize(const std::string& text)
{
    // Eighteen digits always fit in 64 bits, so the conversion cannot overflow. Signs, spaces and
    // empty text give no size.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

}  // namespace

RemoteFile RemoteFile::fromHead(const HttpResponse& head, const std::string& path, const std::string& url,
                                const std::string& listingCommit)
{
    RemoteFile file;
    file.path = path;
    file.url = url;
    const auto commit = header(head, "x-repo-commit");
    file.commit = RepoListing::isCommitHash(commit) ? commit : listingCommit;
    file.etag = normalizedEtag(header(head, "x-linked-etag"));
    if (file.etag.empty())
        file.etag = normalizedEtag(header(head, "etag"));
    if (file.etag.empty())
        throw HubError("The model hub gave no version for " + path, HubErrorKind::HubFailed);
    // On a redirect, Content-Length would measure the redirect's own body, so the linked size is
    // asked first.
    auto size = parseSize(header(head, "x-linked-size"));
    if (!size)
        size = parseSize(header(head, "content-length"));
    if (!size)
        throw HubError("The model hub gave no size for " + path, HubErrorKind::HubFailed);
    file.size = *size;
    return file;
}

}  // namespace hub
