#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// A model hub on loopback HTTP serving the files of one local folder as the
// repository `repoId`: the revision listing, and HEAD and GET of
// /<repo>/resolve/<revision>/<path> with the file's SHA-256 as its version.
class LoopbackHub
{
public:
    LoopbackHub(std::string repoId, std::filesystem::path folder);
    ~LoopbackHub();

    std::string endpoint() const;
    int listingRequests() const { return m_listingRequests; }
    int fileRequests() const { return m_fileRequests; }

    // Each listing request waits this long before it is answered.
    std::atomic<int> listingDelayMs{0};
    // When set, file contents are sent in pieces of 64 KB with this pause before each.
    std::atomic<int> pieceDelayMs{0};

private:
    std::string m_repoId;
    std::filesystem::path m_folder;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<int> m_listingRequests{0};
    std::atomic<int> m_fileRequests{0};
};
