/*
 * Turns the JSON body of a hub listing into the commit, the revision for file addresses and the
 * paths, which keep the order and spelling of the listing. Nothing is skipped: one bad entry
 * rejects the whole answer.
 */
#include "hub/RepoListing.h"

#include "hub/HubError.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace hub {

RepoListing RepoListing::parse(const std::string& body, const std::string& repoID, const std::string& requestedRevision)
{
    const auto malformed = [&] { return HubError("The model hub sent an unreadable file list for " + repoID, HubErrorKind::HubFailed); };
    // With exceptions turned off a syntax error gives a discarded value, which is_object() refuses
    // as well.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("siblings") || !json["siblings"].is_array())
        throw malformed();
    RepoListing listing;
    if (json.contains("sha") && json["sha"].is_string())
        listing.commit = json["sha"].get<std::string>();
    for (const auto& sibling : json["siblings"]) {
        if (!sibling.is_object() || !sibling.contains("rfilename") || !sibling["rfilename"].is_string())
            throw malformed();
        listing.paths.push_back(sibling["rfilename"].get<std::string>());
    }
    // A missing or shortened "sha", say 7 digits, fails the 40-digit test and leaves the requested
    // revision in use.
    listing.revision = isCommitHash(listing.commit) ? listing.commit : requestedRevision;
    return listing;
}

bool RepoListing::isCommitHash(const std::string& text)
{
    return text.size() == 40 &&
        std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace hub
