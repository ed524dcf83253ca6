#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace hubtest {

// A model hub on loopback, speaking the hub's protocol over real HTTP: the revision listing, HEAD
// and GET of /<repo>/resolve/<revision>/<path>, with large ("LFS") files redirected to a content
// address that honours Range requests. Faults can be switched on, and every request is logged.
// The one hub of the tests: the hub client's own tests, the model manager's downloads, the app
// end to end, and the hub benchmark.
class LoopbackHub {
public:
    static constexpr const char* repoID = "owner/model";
    static constexpr const char* commit = "0123456789abcdef0123456789abcdef01234567";

    // With `tls`, serves HTTPS with a freshly made self-signed certificate (which no client trusts).
    explicit LoopbackHub(bool tls = false);
    // Serves the files of `folder` (read when asked for, so files added later are served too) as
    // the repository `repository`, each as a small file with its SHA-256 as entity tag.
    LoopbackHub(std::string repository, std::filesystem::path folder);
    ~LoopbackHub();

    std::string endpoint() const;

    // Adds a file; a large one gets the SHA-256 of its content as entity tag and a redirect.
    void addFile(const std::string& path, const std::string& content, bool large);
    void setContent(const std::string& path, const std::string& content);

    struct Request {
        std::string method;
        std::string path;
        std::string range;
        std::string authorization;
        int64_t bytesSent = 0;
    };
    std::vector<Request> requests() const;
    void clearRequests();
    // GETs of file contents (small files and large-file contents).
    int contentGets() const;
    // Requests of the revision listing, and of files (HEAD or GET, under /resolve/ or the
    // content address).
    int listingRequests() const;
    int fileRequests() const;
    int64_t contentBytesSent() const;

    // Faults, all off by default.
    // The next `cutTransfers` large-file transfers break off when they reach byte `cutAfterBytes` of
    // the file (one that starts there breaks off before sending anything).
    std::atomic<int64_t> cutAfterBytes{-1};
    std::atomic<int> cutTransfers{1};
    std::atomic<bool> ignoreRange{false};  // content sent whole with 200 even when a range was asked
    std::atomic<bool> corrupt{false};  // one byte of every large-file transfer is changed
    std::atomic<int> listingStatus{200};
    std::atomic<int> headStatus{200};  // status of every HEAD of a file
    std::atomic<int> contentStatus{200};  // status of every GET of content
    std::atomic<int> delayPerChunkMs{0};  // slows content transfers down, a pause per piece sent
    std::atomic<std::size_t> pieceBytes{256 * 1024};  // the pieces content is sent in
    std::atomic<int> listingDelayMs{0};  // each listing request waits this long first
    std::string listingBody;  // replaces the generated listing when set
    std::string contentHost = "127.0.0.1";  // host named in the large-file redirects

private:
    struct File {
        std::shared_ptr<const std::string> content;
        std::string etag;
        bool large = false;
    };
    void routes();
    void start();
    std::string listing() const;
    // The file at `path` of the served folder; false when there is none.
    bool folderFile(const std::string& path, File& file) const;
    void log(Request request);
    void serveContent(std::shared_ptr<const std::string> content, const std::string& range, std::size_t logIndex,
                      bool large, void* response);

    // Before server_: making a TLS server writes the certificate's folder here.
    std::string certificateDir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    std::string repository_ = repoID;
    std::filesystem::path folder_;  // empty: the files added with addFile
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, File> files_;
    std::vector<Request> requests_;
};

std::string sha256Hex(const std::string& data);
std::string patternBytes(std::size_t size, unsigned seed);

}  // namespace hubtest
