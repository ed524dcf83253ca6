#pragma once

#include "hub/HubError.h"
#include "hub/HubOptions.h"
#include "hub/NetworkPath.h"
#include "hub/Progress.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hub {

class HttpClient;
class RepoFolder;
struct RemoteFile;
struct RepoListing;

// Brings local copies of model-hub repositories up to date.
//
// On a reachable, unmetered network the hub's file list is fetched and every matching file whose
// version record does not match the hub's current version is downloaded (resuming partial
// downloads, verifying SHA-256 content hashes). Without a network, on a metered one, or when the
// hub cannot be reached, the verified local copy is used instead.
class HubClient {
public:
    // `network` defaults to asking NetworkManager.
    explicit HubClient(HubOptions options = HubOptions::fromEnvironment(),
                       std::shared_ptr<NetworkPath> network = nullptr);
    ~HubClient();

    // Brings <destination>/<owner>/<repo>/ up to date for the files whose relative paths match
    // the glob patterns, reporting byte progress, and returns that folder. Throws HubError.
    std::filesystem::path snapshot(const std::string& repoID, const std::string& revision,
                                   const std::vector<std::string>& patterns, const std::filesystem::path& destination,
                                   const ProgressCallback& progress);

private:
    RepoListing fetchListing(HttpClient& http, const std::string& repoID, const std::string& revision) const;
    RemoteFile describe(HttpClient& http, const std::string& repoID, const RepoListing& listing,
                        const std::string& path) const;
    std::filesystem::path update(HttpClient& http, const RepoFolder& folder, const std::vector<RemoteFile>& files,
                                 const ProgressCallback& progress, bool& replacedAny) const;

    HubOptions options_;
    std::shared_ptr<NetworkPath> network_;
};

}  // namespace hub
