#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace hubtest {

// A model hub on loopback, speaking the hub's protocol over real HTTP as huggingface.co answers it:
// the revision listing (siblings named by "rfilename" only), HEAD and GET of
// /<repo>/resolve/<revision>/<path> at the branch "main" or the commit, HEAD answers carrying the
// entity tag (a small file's git blob id, a large ("LFS") file's SHA-256), X-Repo-Commit and the
// size, GET answers carrying the content alone, Range requests answered with 206 and Content-Range
// or 416, and a refused repository answered with 403 and the hub's text. Faults can be switched on,
// and every request is logged.
// The one hub of the tests: the hub client's own tests, the model manager's downloads, the app
// end to end, and the hub benchmark.
class LoopbackHub {
public:
    static constexpr const char* repoID = "owner/model";
    static constexpr const char* commit = "0123456789abcdef0123456789abcdef01234567";

    // With `tls`, serves HTTPS with a freshly made self-signed certificate (which no client trusts).
    explicit LoopbackHub(bool tls = false);
    // Serves the files of `folder` (read when asked for, so files added later are served too) as
    // the repository `repository`; *.safetensors files are large ones, as in the hub's repositories.
    LoopbackHub(std::string repository, std::filesystem::path folder);
    ~LoopbackHub();

    // Also serves the files of `folder` as the repository `repository` (a model's companion, such
    // as the sentence encoder downloaded with it).
    void serveRepository(const std::string& repository, const std::filesystem::path& folder);

    std::string endpoint() const;

    // Adds a file; a large one gets the SHA-256 of its content as entity tag, a small one its git
    // blob id.
    void addFile(const std::string& path, const std::string& content, bool large);
    void setContent(const std::string& path, const std::string& content);
    // Replaces a header of the HEAD answers for `path` with these bytes as they are (an empty value
    // gives the hub's own header back).
    void setHeadHeader(const std::string& path, const std::string& name, const std::string& value);

    // How a large file's address is answered. `served`: as huggingface.co answers here, by the hub
    // itself (HEAD: 200 with the SHA-256 as ETag and the size as Content-Length). `redirected`: as
    // the public hub answers for files on its content network, with a 302 to a content address on
    // `contentHost` (absolute Location, X-Linked-Etag with the SHA-256, X-Linked-Size, and as ETag the
    // git blob id of the LFS pointer file).
    enum class LargeFiles { served, redirected };

    struct Request {
        std::string method;
        std::string path;
        std::string range;
        std::string authorization;
        std::string file;  // the repository file asked for (under /resolve/ or its content address)
        bool content = false;  // answered with the file's content (whole or part)
        int64_t bytesSent = 0;
    };
    std::vector<Request> requests() const;
    void clearRequests();
    // Answers that carried a file's content (whole or part).
    int contentGets() const;
    // The requests answered with the content of `file`, in order.
    std::vector<Request> transfersOf(const std::string& file) const;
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
    std::atomic<LargeFiles> largeFiles{LargeFiles::served};
    // A refused repository: every request for it (or, with `filesOnly`, for its files, as the public
    // hub answers for a gated repository whose listing it shows) is answered with this status,
    // header and body; by default as huggingface.co answers here for a repository it refuses.
    struct Refusal {
        int status = 403;
        std::string body = "Container policy allows only some Hugging Face models";
        std::string contentType;  // none by default
        std::string errorMessage;  // an X-Error-Message header, none by default
        bool filesOnly = false;
        std::string repository;  // another repository refused; the one served when empty
    };
    std::optional<Refusal> refusal;  // set before the requests
    std::atomic<int> listingStatus{200};
    std::atomic<int> headStatus{200};  // status of every HEAD of a file
    std::atomic<int> contentStatus{200};  // status of every GET of content
    std::atomic<int> delayPerChunkMs{0};  // slows content transfers down, a pause per piece sent
    std::atomic<std::size_t> pieceBytes{256 * 1024};  // the pieces content is sent in
    std::atomic<int> listingDelayMs{0};  // each listing request waits this long first
    std::string listingBody;  // replaces the generated listing when set
    std::string contentHost = "localhost";  // host named in the large-file redirects

private:
    struct File {
        std::shared_ptr<const std::string> content;
        std::string etag;
        bool large = false;
        std::map<std::string, std::string> headHeaders;  // set with setHeadHeader
    };
    static File makeFile(std::shared_ptr<const std::string> content, bool large);
    void routes();
    void start();
    std::string listing(const std::string& repository) const;
    // The served folder of a repository: empty when there is none (or its files were added with
    // addFile).
    std::filesystem::path folderOf(const std::string& repository) const;
    // The file at `path` of `folder`; false when there is none.
    static bool folderFile(const std::filesystem::path& folder, const std::string& path, File& file);
    std::size_t log(Request request);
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
    std::map<std::string, std::filesystem::path> otherRepositories_;  // by id
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, File> files_;
    std::vector<Request> requests_;
};

std::string sha256Hex(const std::string& data);
// The id git gives `data` as a file (SHA-1 of "blob <size>\0" and the data): the hub's entity tag of
// a small file.
std::string gitBlobId(const std::string& data);
std::string patternBytes(std::size_t size, unsigned seed);

}  // namespace hubtest
