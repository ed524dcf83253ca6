/*
 * Brings a repository folder up to date, or settles for the verified local copy. The snapshot
 * method asks for the network status first and contacts the hub only when it is reachable and
 * unmetered. It then reads the file list, picks the matching paths, takes the folder's lock,
 * describes the files with HEAD requests and downloads those that are not current. A
 * HubUnreachableError on the way leads back to the local copy, unless a file has already been
 * replaced or a wanted one is missing. Other errors go to the caller.
 */
#include "hub/HubClient.h"

#include "hub/FileFetcher.h"
#include "hub/FilePatterns.h"
#include "hub/HttpClient.h"
#include "hub/LocalCopy.h"
#include "hub/NetworkManagerPath.h"
#include "hub/ProgressTracker.h"
#include "hub/RemoteFile.h"
#include "hub/RepoFolder.h"
#include "hub/RepoListing.h"
#include "hub/RepoLock.h"
#include "hub/VersionRecord.h"

#include <algorithm>
#include <set>

namespace hub {

namespace fs = std::filesystem;

namespace {

// 32 MiB, or 33,554,432 bytes: the most that is kept of the file list's body.
constexpr std::size_t maxListingBytes = 32 << 20;
constexpr int maxHeadRedirects = 5;

std::string header(const HttpResponse& response, const std::string& name)
{
    const auto it = response.headers.find(name);
    return it == response.headers.end() ? std::string() : it->second;
}

// Scheme and host without a trailing slash; `url` must contain "://". The search for the next
// slash starts after those three characters, so it finds the start of the path, or takes the whole
// text when there is none.
std::string originOf(const std::string& url)
{
    const auto start = url.find("://") + 3;
    return url.substr(0, url.find('/', start));
}

// A redirect target for a HEAD, when it stays with the hub; empty otherwise.
std::string sameOriginTarget(const std::string& endpoint, const std::string& location)
{
    // A single leading slash is a path on the same host, while two slashes would name another
    // host.
    if (location.rfind("/", 0) == 0 && location.rfind("//", 0) != 0)
        return originOf(endpoint) + location;
    // The slash added to the origin keeps out a host whose name merely begins with the hub's.
    if (location.rfind(originOf(endpoint) + "/", 0) == 0)
        return location;
    return {};
}

// Judges by the version record and the file's size without reading the content, so checking large
// files stays cheap. A missing file sets `error` and counts as not current.
bool isCurrent(const RepoFolder& folder, const RemoteFile& file)
{
    const auto record = VersionRecord::load(folder.recordPath(file.path));
    if (!record || record->etag != file.etag || record->size != file.size)
        return false;
    std::error_code error;
    const auto size = fs::file_size(folder.filePath(file.path), error);
    return !error && static_cast<int64_t>(size) == file.size;
}

// If the local copy fails too, the message gives both reasons, but the kind stays that of the
// connection failure.
fs::path fallBack(const LocalCopy& local, const HubUnreachableError& unreachable)
{
    try {
        return local.verify();
    } catch (const HubError& error) {
        throw HubError(std::string(unreachable.what()) + ". " + error.what(), unreachable.kind());
    }
}

}  // namespace

HubClient::HubClient(HubOptions options, std::shared_ptr<NetworkPath> network)
    : options_(std::move(options))
    , network_(network ? std::move(network) : std::make_shared<NetworkManagerPath>())
{ }

HubClient::~HubClient() = default;

// A 5xx answer becomes a HubUnreachableError here, which lets the snapshot fall back to the local
// copy; a 4xx does not.
RepoListing HubClient::fetchListing(HttpClient& http, const std::string& repoID, const std::string& revision) const
{
    const auto url = http.endpoint() + "/api/models/" + repoID + "/revision/" + HttpClient::escape(revision);
    const auto response = http.get(url, maxListingBytes);
    HttpClient::throwForStatus(response, "repository " + repoID + " at revision " + revision);
    return RepoListing::parse(response.body, repoID, revision);
}

RemoteFile HubClient::describe(HttpClient& http, const std::string& repoID, const RepoListing& listing,
                               const std::string& path) const
{
    std::string escapedPath;
    // Segments are escaped one by one so that the slashes between them survive: "a/b c" gives "a",
    // then "/" and "b%20c". At the last segment `end` is the path's size, so `start` passes it and
    // the loop ends.
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        if (start)
            escapedPath += '/';
        escapedPath += HttpClient::escape(path.substr(start, end - start));
        start = end + 1;
    }
    auto url = http.endpoint() + "/" + repoID + "/resolve/" + HttpClient::escape(listing.revision) + "/" + escapedPath;

    auto response = http.head(url);
    // A redirect that carries a tag already describes the file, so it is not followed. Otherwise
    // up to five redirects within the hub are, making six HEADs at most.
    for (int hop = 0; hop < maxHeadRedirects && response.status >= 300 && response.status < 400 &&
         header(response, "x-linked-etag").empty() && header(response, "etag").empty();
         ++hop) {
        const auto target = sameOriginTarget(http.endpoint(), header(response, "location"));
        if (target.empty())
            break;
        // The address is kept along with the answer, since the file is later fetched from the one
        // that described it.
        url = target;
        response = http.head(url);
    }
    HttpClient::throwForStatus(response, "file " + path + " of repository " + repoID);
    return RemoteFile::fromHead(response, path, url, listing.commit);
}

fs::path HubClient::update(HttpClient& http, const RepoFolder& folder, const std::vector<RemoteFile>& files,
                           const ProgressCallback& progress, bool& replacedAny) const
{
    int64_t total = 0;
    int64_t present = 0;
    std::vector<bool> current;
    for (const auto& file : files) {
        // With a current file of 100 bytes and one of 50 with 20 already received, the total is
        // 150 and progress starts at 120.
        total += file.size;
        current.push_back(isCurrent(folder, file));
        present += current.back() ? file.size : FileFetcher::partialBytes(folder, file);
    }
    ProgressTracker tracker(progress, total, present);
    FileFetcher fetcher(http, folder, tracker);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (current[i])
            continue;
        fetcher.fetch(files[i]);
        // Set after the fetch returns and passed by reference, so the caller still sees it when a
        // later file throws.
        replacedAny = true;
    }
    tracker.finish();
    return folder.root();
}

fs::path HubClient::snapshot(const std::string& repoID, const std::string& revision,
                             const std::vector<std::string>& patterns, const fs::path& destination,
                             const ProgressCallback& progress)
{
    const RepoFolder folder(destination, repoID);
    const FilePatterns filePatterns(patterns);
    const LocalCopy local(folder, filePatterns);

    const auto network = network_->current();
    if (!network.reachable || network.metered) {
        try {
            return local.verify();
        } catch (const HubError& error) {
            // Keeps the local copy's message but replaces its kind with the reason the hub was not
            // asked; metered wins when both apply.
            throw HubError(error.what(), network.metered ? HubErrorKind::Metered : HubErrorKind::NoNetwork);
        }
    }

    HttpClient http(options_);
    RepoListing listing;
    try {
        listing = fetchListing(http, repoID, revision);
    } catch (const HubUnreachableError& error) {
        return fallBack(local, error);
    }

    std::vector<std::string> wanted;
    std::set<std::string> seen;
    for (const auto& path : listing.paths) {
        // Called only for its checks: one unsafe path in the list ends the snapshot, even if no
        // pattern selects it.
        folder.filePath(path);
        // A path listed twice is taken once; otherwise its size would count twice in the progress.
        if (filePatterns.matches(path) && seen.insert(path).second)
            wanted.push_back(path);
    }

    std::error_code error;
    fs::create_directories(folder.root(), error);
    if (error)
        throw HubError("Could not create the model folder " + folder.root().string() + ": " + error.message(), HubErrorKind::LocalFiles);
    // Lives until the function returns, so the checks, the downloads and the fallback below all
    // happen under the lock.
    const RepoLock lock(folder.lockPath());

    bool replacedAny = false;
    try {
        std::vector<RemoteFile> files;
        // All files are described before the first download, so a failure at this stage leaves the
        // local files as they were.
        for (const auto& path : wanted)
            files.push_back(describe(http, repoID, listing, path));
        return update(http, folder, files, progress, replacedAny);
    } catch (const HubUnreachableError& unreachable) {
        // The local check looks only at files that are present, so a wanted file that is absent
        // has to be noticed here.
        const bool complete = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& path) {
            std::error_code missing;
            return fs::is_regular_file(folder.filePath(path), missing);
        });
        // After a replacement the folder may mix files of two versions, which must not be returned
        // as a usable copy.
        if (replacedAny || !complete)
            throw;
        return fallBack(local, unreachable);
    }
}

}  // namespace hub
