#include "LoopbackHub.h"

#include "hub/Sha256.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

namespace hubtest {

std::string sha256Hex(const std::string& data)
{
    hub::Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hexDigest();
}

// Hashes the header and then the data in one SHA-1 run and writes the 20 digest bytes as 40
// lowercase hex digits.
std::string gitBlobId(const std::string& data)
{
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing. For "hello" the hash covers "blob 5", a NUL and "hello".
    const std::string header = "blob " + std::to_string(data.size()) + std::string(1, '\0');
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    EVP_DigestUpdate(context, header.data(), header.size());
    EVP_DigestUpdate(context, data.data(), data.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Fills the string from a linear congruential generator, so the same size and seed give the same
// bytes again, and a shorter result is the beginning of a longer one with the same seed.
std::string patternBytes(std::size_t size, unsigned seed)
{
    std::string out(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (auto& c : out) {
        // The arithmetic wraps modulo 2^32, and the top byte is taken because the low bits of such
        // a generator repeat after few steps. With seed 0 the state starts at 1, becomes
        // 1015568748, and the first byte is 60.
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

namespace {

// Writes cert.pem and key.pem (P-256, self-signed for 127.0.0.1) into `dir`.
void writeSelfSignedCertificate(const std::string& dir)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from now for 3600 seconds, one hour.
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    // The name returned still belongs to the certificate, so the entry added to it changes the
    // certificate itself. Giving the same name as issuer makes it self-signed.
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    // Signed last, since the signature covers the fields set above.
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen((dir + "/cert.pem").c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen((dir + "/key.pem").c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

// Sets `certificateDir` for a TLS server alone; for plain HTTP it stays empty, which tells the
// destructor that there is no folder to remove.
std::unique_ptr<httplib::Server> makeServer(bool tls, std::string& certificateDir)
{
    if (!tls)
        return std::make_unique<httplib::Server>();
    // The process id keeps test programs running side by side out of one another's folder.
    certificateDir = (std::filesystem::temp_directory_path() / ("hub-tls-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(certificateDir);
    // The files must be there before the SSLServer constructor, which loads them.
    writeSelfSignedCertificate(certificateDir);
    return std::make_unique<httplib::SSLServer>((certificateDir + "/cert.pem").c_str(),
                                                (certificateDir + "/key.pem").c_str());
}

// The first byte of a "bytes=<first>-" or "bytes=<first>-<last>" request; nothing for anything else
// (which the server answers with the whole content, as for no range).
std::optional<int64_t> rangeStart(const std::string& range)
{
    const std::string prefix = "bytes=";
    if (range.rfind(prefix, 0) != 0)
        return std::nullopt;
    const auto dash = range.find('-', prefix.size());
    const auto digits =
        range.substr(prefix.size(), dash == std::string::npos ? std::string::npos : dash - prefix.size());
    // "bytes=100-199" gives 100; "bytes=-500" has no digits before the dash and "bytes=5" has no
    // dash, so both give nothing. A number of at most 18 digits fits in int64_t, so stoll cannot
    // overflow.
    if (dash == std::string::npos || digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(digits);
}

// The git blob id of the pointer file git-lfs keeps in the repository for a large file.
std::string pointerFileId(const std::string& sha256, std::size_t size)
{
    // The text must match the pointer file byte for byte, the final line end included, or the id
    // would differ.
    return gitBlobId("version https://git-lfs.github.com/spec/v1\noid sha256:" + sha256 + "\nsize " +
                     std::to_string(size) + "\n");
}

}  // namespace

LoopbackHub::LoopbackHub(bool tls)
    : server_(makeServer(tls, certificateDir_))
    , tls_(tls)
{
    // Called from the body, when the members are built, because the server thread uses them.
    start();
}

LoopbackHub::LoopbackHub(std::string repository, std::filesystem::path folder)
    : server_(makeServer(false, certificateDir_))
    , repository_(std::move(repository))
    , folder_(std::move(folder))
{
    start();
}

void LoopbackHub::start()
{
    routes();
    // Binding before the thread starts lets the system pick a free port and makes port_ known to
    // endpoint() and the redirects before a request can arrive.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the accept loop, so that a client can connect at once and the destructor's stop()
    // finds a running server to end.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHub::~LoopbackHub()
{
    // stop() makes listen_after_bind return, and the join keeps the members alive until the server
    // thread has left them.
    server_->stop();
    thread_.join();
    if (!certificateDir_.empty())
        std::filesystem::remove_all(certificateDir_);
}

std::string LoopbackHub::endpoint() const
{
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

LoopbackHub::File LoopbackHub::makeFile(std::shared_ptr<const std::string> content, bool large)
{
    File file;
    // The hash needs the content, so it is taken before the pointer is moved away.
    file.etag = large ? sha256Hex(*content) : gitBlobId(*content);
    file.content = std::move(content);
    file.large = large;
    return file;
}

void LoopbackHub::addFile(const std::string& path, const std::string& content, bool large)
{
    std::lock_guard lock(mutex_);
    order_.push_back(path);
    // The content is copied once into a shared string; later lookups and transfers share that
    // copy.
    files_[path] = makeFile(std::make_shared<const std::string>(content), large);
}

void LoopbackHub::setContent(const std::string& path, const std::string& content)
{
    std::lock_guard lock(mutex_);
    // Throws std::out_of_range for a path that was not added.
    auto& file = files_.at(path);
    // makeFile returns a fresh File without headers, so those set with setHeadHeader are carried
    // over. The file also stays large or small as before, while its entity tag follows the new
    // content. A transfer already running keeps the old string.
    auto headers = std::move(file.headHeaders);
    file = makeFile(std::make_shared<const std::string>(content), file.large);
    file.headHeaders = std::move(headers);
}

void LoopbackHub::setHeadHeader(const std::string& path, const std::string& name, const std::string& value)
{
    std::lock_guard lock(mutex_);
    auto& headers = files_.at(path).headHeaders;
    if (value.empty())
        headers.erase(name);
    else
        headers[name] = value;
}

std::vector<LoopbackHub::Request> LoopbackHub::requests() const
{
    // Returns a copy, so the counting methods below can walk it without holding the lock while the
    // server goes on logging.
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHub::clearRequests()
{
    // Running transfers find their entry by its index, so clear the log between transfers, not
    // during one.
    std::lock_guard lock(mutex_);
    requests_.clear();
}

int LoopbackHub::contentGets() const
{
    int count = 0;
    for (const auto& request : requests())
        count += request.content ? 1 : 0;
    return count;
}

std::vector<LoopbackHub::Request> LoopbackHub::transfersOf(const std::string& file) const
{
    // A redirected download leaves two log entries for the file, but just the one for the content
    // address is marked as content and returned here.
    std::vector<Request> transfers;
    for (const auto& request : requests())
        if (request.content && request.file == file)
            transfers.push_back(request);
    return transfers;
}

int LoopbackHub::listingRequests() const
{
    int count = 0;
    for (const auto& request : requests())
        if (request.path.find("/api/") == 0)
            ++count;
    return count;
}

int LoopbackHub::fileRequests() const
{
    // A logged request is either a listing, under /api/, or a file request, so the rest are file
    // requests.
    return static_cast<int>(requests().size()) - listingRequests();
}

int64_t LoopbackHub::contentBytesSent() const
{
    int64_t total = 0;
    for (const auto& request : requests())
        total += request.bytesSent;
    return total;
}

void LoopbackHub::serveRepository(const std::string& repository, const std::filesystem::path& folder)
{
    std::lock_guard lock(mutex_);
    otherRepositories_[repository] = folder;
}

// The caller holds mutex_, as listing() and the resolve route do, because otherRepositories_ can
// change while the server runs.
std::filesystem::path LoopbackHub::folderOf(const std::string& repository) const
{
    if (repository == repository_)
        return folder_;
    const auto it = otherRepositories_.find(repository);
    return it == otherRepositories_.end() ? std::filesystem::path() : it->second;
}

std::string LoopbackHub::listing(const std::string& repository) const
{
    std::lock_guard lock(mutex_);
    // The replacement body stands in for the hub's own repository; those added with
    // serveRepository keep their generated listing.
    if (!listingBody.empty() && repository == repository_)
        return listingBody;
    nlohmann::json siblings = nlohmann::json::array();
    // Files added with addFile come first, in the order they were added; files of a folder follow
    // in whatever order the directory walk gives.
    if (repository == repository_)
        for (const auto& path : order_)
            siblings.push_back({{"rfilename", path}});
    // Names are relative to the folder and use forward slashes, so a file "a.json" in the
    // subfolder "sub" is listed as "sub/a.json", the form the resolve route takes back.
    const std::filesystem::path folder = folderOf(repository);
    if (!folder.empty())
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                siblings.push_back({{"rfilename", std::filesystem::relative(entry.path(), folder).generic_string()}});
    const auto slash = repository.find('/');
    // The fields of the hub's answer around the two the client reads ("sha" and "siblings").
    return nlohmann::json{{"_id", "0123456789abcdef01234567"},
                          {"id", repository},
                          {"modelId", repository},
                          {"author", repository.substr(0, slash)},
                          {"sha", commit},
                          {"lastModified", "2026-01-01T00:00:00.000Z"},
                          {"private", false},
                          {"gated", false},
                          {"disabled", false},
                          {"library_name", "mlx"},
                          {"tags", {"mlx", "safetensors"}},
                          {"siblings", siblings}}
        .dump();
}

bool LoopbackHub::folderFile(const std::filesystem::path& folder, const std::string& path, File& file)
{
    if (folder.empty())
        return false;
    std::ifstream in(folder / path, std::ios::binary);
    // The type is checked as well as the stream, since opening a directory for reading can succeed
    // on Linux.
    if (!std::filesystem::is_regular_file(folder / path) || !in)
        return false;
    auto content =
        std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Read and hashed anew on each call, so a file changed on disk gets its new entity tag. `file`
    // is left alone when the result is false.
    file = makeFile(std::move(content), std::filesystem::path(path).extension() == ".safetensors");
    return true;
}

// Returns the entry's index, through which serveContent later marks the entry and adds up its
// bytes.
std::size_t LoopbackHub::log(Request request)
{
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    return requests_.size() - 1;
}

// Sets up the answer; the bytes go out after the handler has returned, when the library calls the
// provider. `logIndex` comes from log(), and `response` is an httplib::Response, passed as void*
// because the header declares just httplib::Server.
void LoopbackHub::serveContent(std::shared_ptr<const std::string> content, const std::string& range,
                               std::size_t logIndex, bool large, void* response)
{
    auto& res = *static_cast<httplib::Response*>(response);
    const auto size = static_cast<int64_t>(content->size());
    const auto first = ignoreRange ? std::nullopt : rangeStart(range);
    if (first && *first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        requests_[logIndex].content = true;
    }
    int64_t cut = large ? cutAfterBytes.load() : -1;
    // fetch_sub returns the count before the subtraction. With cutTransfers at 2, the first
    // transfer sees 2 and leaves the cut on; the second sees 1, is cut too, and puts both settings
    // back to their defaults, so the third runs through. The count falls when a transfer starts,
    // not when it breaks off.
    if (cut >= 0 && cutTransfers.fetch_sub(1) <= 1) {
        cutTransfers = 1;
        cutAfterBytes = -1;
    }
    // The settings are read once here, so changing them affects later transfers and not a running
    // one.
    const bool flip = large && corrupt.load();
    const int delay = delayPerChunkMs.load();
    const size_t chunk = pieceBytes.load();
    // Captures by value because it outlives this call; the shared pointer keeps the content alive
    // even if setContent replaces the file meanwhile. `offset` counts from the start of the file,
    // also for a range.
    auto provider = [this, content, cut, flip, delay, chunk, logIndex](size_t offset, size_t length,
                                                                       httplib::DataSink& sink) {
        size_t size = std::min(length, chunk);
        bool more = true;
        // With the cut at 1000 and pieces of 400, the pieces at 0 and 400 go out whole, and the
        // one at 800 shrinks to 200 and ends the transfer. A start at or past the cut gives size
        // 0.
        if (cut >= 0 && static_cast<int64_t>(offset + size) > cut) {
            size = static_cast<size_t>(std::max<int64_t>(cut - static_cast<int64_t>(offset), 0));
            more = false;
        }
        const std::size_t middle = content->size() / 2;
        bool written = true;
        // The middle is a position in the whole file, so a range that leaves it out is sent
        // unchanged. For 10 bytes it is 5, which in a piece starting at 4 is index 1. The change
        // is made in a copy, since the stored content is shared, and it keeps the length, so a
        // size check does not notice it.
        if (flip && offset <= middle && middle < offset + size) {
            std::string piece = content->substr(offset, size);
            piece[middle - offset] ^= 0x5a;
            written = sink.write(piece.data(), piece.size());
        } else if (size > 0) {
            written = sink.write(content->data() + offset, size);
        }
        {
            // Counted piece by piece, so a test can watch a transfer's progress while it runs.
            std::lock_guard lock(mutex_);
            requests_[logIndex].bytesSent += static_cast<int64_t>(size);
        }
        if (delay)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Returning false makes the library drop the connection, which leaves the client with
        // fewer bytes than announced.
        return more && written;
    };
    // Given a length, the library would apply the range itself. A chunked answer has none, so the
    // whole content goes out from byte 0.
    if (!range.empty() && ignoreRange) {
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream",
                                         [provider, size = content->size()](size_t offset, httplib::DataSink& sink) {
                                             // A chunked body ends when done() is called; until
                                             // then the provider gets the remaining length, as it
                                             // would for an answer of known size.
                                             if (offset >= size) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return provider(offset, size - offset, sink);
                                         });
        return;
    }
    // The server library answers the range: 206 with Content-Range, the bytes asked for.
    res.set_content_provider(content->size(), "application/octet-stream", provider);
}

void LoopbackHub::routes()
{
    // Returns true when it has filled in the answer, and the handler must then stop. The handlers
    // keep their own copy, since they outlive this method.
    const auto refuse = [this](const httplib::Request& req, httplib::Response& res, bool listingAsked) {
        if (!refusal || req.matches[1] != (refusal->repository.empty() ? repository_ : refusal->repository) ||
            (listingAsked && refusal->filesOnly))
            return false;
        res.status = refusal->status;
        res.body = refusal->body;
        if (!refusal->contentType.empty())
            res.set_header("Content-Type", refusal->contentType);
        if (!refusal->errorMessage.empty())
            res.set_header("X-Error-Message", refusal->errorMessage);
        return true;
    };

    // The revision is matched but not compared, so the listing is the same for whichever one is
    // asked.
    server_
        ->Get(R"(/api/models/([^/]+/[^/]+)/revision/(.+))",
              [this, refuse](const httplib::Request& req, httplib::Response& res) {
                  // Logged before the delay and the refusal, so a test sees the request as soon as
                  // it arrives, whatever the answer.
                  log({req.method, req.path, req.get_header_value("Range"), req.get_header_value("Authorization"), {}});
                  std::this_thread::sleep_for(std::chrono::milliseconds(listingDelayMs.load()));
                  if (refuse(req, res, true))
                      return;
                  bool known;
                  {
                      // The lock ends with this block because listing() takes it again.
                      std::lock_guard lock(mutex_);
                      known = req.matches[1] == repository_ || otherRepositories_.count(req.matches[1]) > 0;
                  }
                  // A status set by the test goes before the 404 for an unknown repository.
                  if (listingStatus != 200 || !known) {
                      res.status = listingStatus != 200 ? listingStatus.load() : 404;
                      return;
                  }
                  res.set_content(listing(req.matches[1]), "application/json");
              });

    // The library sends HEAD requests through the Get handlers too, so both are answered here. The
    // path keeps its slashes: /owner/model/resolve/main/sub/a.bin gives "owner/model", "main" and
    // "sub/a.bin".
    server_->Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))",
                 [this, refuse](const httplib::Request& req, httplib::Response& res) {
                     const auto index = log({req.method, req.path, req.get_header_value("Range"),
                                             req.get_header_value("Authorization"), req.matches[3]});
                     const bool head = req.method == "HEAD";
                     if (refuse(req, res, false))
                         return;
                     File file;
                     {
                         std::lock_guard lock(mutex_);
                         const bool own = req.matches[1] == repository_;
                         // Files added with addFile belong to the hub's own repository and go
                         // before a folder's file of the same path; for another repository the
                         // search is skipped.
                         const auto it = own ? files_.find(req.matches[3]) : files_.end();
                         const bool found = it != files_.end() || folderFile(folderOf(req.matches[1]), req.matches[3], file);
                         const bool revision = req.matches[2] == commit || req.matches[2] == "main";
                         if ((!own && !otherRepositories_.count(req.matches[1])) || !revision || !found) {
                             res.status = 404;
                             return;
                         }
                         // A copy of the entry, with the content shared, so the rest of the
                         // handler needs no lock. For a folder's file, folderFile has filled it in
                         // already.
                         if (it != files_.end())
                             file = it->second;
                     }
                     // Checked after the lookup, so a missing file stays a 404 whatever status is
                     // set.
                     if (head && headStatus != 200) {
                         res.status = headStatus;
                         return;
                     }
                     if (!head && contentStatus != 200) {
                         res.status = contentStatus;
                         return;
                     }
                     // What the answer says about the file: a HEAD answer describes it, a GET answer carries the
                     // content alone; a redirect is described either way.
                     const bool redirect = file.large && largeFiles == LargeFiles::redirected;
                     httplib::Headers headers;
                     if (redirect) {
                         res.status = 302;
                         // The entity tag of a large file is its SHA-256, the 64 hex digits that
                         // the /cdn/ route expects.
                         res.set_header("Location",
                                        "http://" + contentHost + ":" + std::to_string(port_) + "/cdn/" + file.etag);
                         headers = {{"ETag", "\"" + pointerFileId(file.etag, file.content->size()) + "\""},
                                    {"X-Linked-Etag", "\"" + file.etag + "\""},
                                    {"X-Linked-Size", std::to_string(file.content->size())},
                                    {"X-Repo-Commit", commit}};
                     } else if (head) {
                         headers = {{"ETag", "\"" + file.etag + "\""}, {"X-Repo-Commit", commit}};
                     }
                     if (head)
                         for (const auto& [name, value] : file.headHeaders) {
                             // Headers is a multimap, so without the erase the answer would carry
                             // the hub's value beside the test's.
                             headers.erase(name);
                             if (!value.empty())
                                 headers.emplace(name, value);
                         }
                     for (const auto& [name, value] : headers)
                         res.set_header(name, value);
                     if (redirect)
                         return;
                     if (head) {
                         // For a HEAD request the library sends the length of this body as
                         // Content-Length and leaves the body out.
                         res.set_content(*file.content, "application/octet-stream");
                         return;
                     }
                     serveContent(file.content, req.get_header_value("Range"), index, file.large, &res);
                 });

    // Finds a file by its content, whatever its path. The lookup comes before the logging here,
    // because the log entry names the repository file, which the address does not show.
    server_->Get(R"(/cdn/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<const std::string> content = std::make_shared<const std::string>();
        std::string path;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [name, file] : files_)
                if (file.large && file.etag == req.matches[1]) {
                    content = file.content;
                    path = name;
                }
        }
        // Outside the locked block, since log() locks mutex_ itself. The Authorization header is
        // kept, so a test can see whether the client passed it on to the content host.
        const auto index =
            log({req.method, req.path, req.get_header_value("Range"), req.get_header_value("Authorization"), path});
        if (contentStatus != 200) {
            res.status = contentStatus;
            return;
        }
        serveContent(content, req.get_header_value("Range"), index, true, &res);
    });
}

}  // namespace hubtest
