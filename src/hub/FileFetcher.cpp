#include "hub/FileFetcher.h"

#include "hub/HubError.h"
#include "hub/Sha256.h"
#include "hub/VersionRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace hub {

namespace fs = std::filesystem;

namespace {

constexpr int64_t writeBackEvery = 32 << 20;

[[noreturn]] void throwWriteError(const std::string& path, int error)
{
    if (error == ENOSPC || error == EDQUOT)
        throw HubError("Not enough disk space to download " + path + ": " + std::strerror(error), HubErrorKind::DiskFull);
    throw HubError("Could not write " + path + ": " + std::strerror(error), HubErrorKind::LocalFiles);
}

// The partial file being filled, with the running hash of everything in it.
class PartialFileSink : public BodySink {
public:
    PartialFileSink(const RemoteFile& file, const fs::path& path, ProgressTracker& progress, bool hashing)
        : file_(file)
        , path_(path)
        , progress_(progress)
        , hashing_(hashing)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throwWriteError(file.path, errno);
        try {
            resumeFromDisk();
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }

    ~PartialFileSink() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    void resumeFromDisk()
    {
        const off_t size = ::lseek(fd_, 0, SEEK_END);
        have_ = size > file_.size ? 0 : size;
        flushed_ = have_;
        if (have_ != size)
            truncateTo(0);
        if (hashing_ && have_ > 0) {
            ::lseek(fd_, 0, SEEK_SET);
            if (!hash_.updateFromFile(fd_, have_))
                throw HubError("Could not read " + path_.string() + ": " + std::strerror(errno), HubErrorKind::LocalFiles);
        }
    }

    int64_t size() const { return have_; }
    // Bytes written by all transfers so far, kept or not.
    int64_t received() const { return received_; }

    void start(long status, const HttpHeaders& headers) override
    {
        if (status == 206) {
            const auto range = headers.find("content-range");
            if (range == headers.end() || range->second.rfind("bytes " + std::to_string(have_) + "-", 0) != 0)
                throw HubError("The model hub sent the wrong part of " + file_.path, HubErrorKind::HubFailed);
            return;
        }
        // The server ignored the range: start this file over.
        progress_.discarded(have_);
        truncateTo(0);
    }

    void write(const char* data, std::size_t size) override
    {
        if (have_ + static_cast<int64_t>(size) > file_.size)
            throw HubError("The model hub sent more data than announced for " + file_.path, HubErrorKind::HubFailed);
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::write(fd_, data + written, size - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throwWriteError(file_.path, errno);
            written += static_cast<std::size_t>(n);
        }
        if (hashing_)
            hash_.update(data, size);
        have_ += static_cast<int64_t>(size);
        received_ += static_cast<int64_t>(size);
        // Start writing back what has arrived, so that the final sync has little left to do.
        if (have_ - flushed_ >= writeBackEvery) {
            ::sync_file_range(fd_, flushed_, have_ - flushed_, SYNC_FILE_RANGE_WRITE);
            flushed_ = have_;
        }
        progress_.received(static_cast<int64_t>(size));
    }

    std::string digest() { return hash_.hexDigest(); }

    void sync()
    {
        if (::fdatasync(fd_) != 0 || ::close(fd_) != 0) {
            const int error = errno;
            fd_ = -1;
            throwWriteError(file_.path, error);
        }
        fd_ = -1;
    }

private:
    void truncateTo(off_t size)
    {
        if (::ftruncate(fd_, size) != 0 || ::lseek(fd_, size, SEEK_SET) < 0)
            throwWriteError(file_.path, errno);
        have_ = size;
        flushed_ = size;
        hash_.reset();
    }

    const RemoteFile& file_;
    fs::path path_;
    ProgressTracker& progress_;
    bool hashing_;
    Sha256 hash_;
    int fd_ = -1;
    int64_t have_ = 0;
    int64_t flushed_ = 0;
    int64_t received_ = 0;
};

// Asks for the rest of the file; a transfer that breaks off is asked for again from where it stopped
// while the retries last (counted afresh whenever a transfer brought new bytes). Returns the answer
// to the transfer that went through.
HttpResponse downloadRest(HttpClient& http, const RemoteFile& file, PartialFileSink& sink)
{
    const HubOptions& options = http.options();
    int failuresInARow = 0;
    auto pause = options.retryPause;
    for (;;) {
        const int64_t before = sink.received();
        try {
            return http.download(file.url, sink.size(), sink);
        } catch (const HubUnreachableError&) {
            if (sink.received() > before) {
                failuresInARow = 0;
                pause = options.retryPause;
            }
            if (failuresInARow >= options.transferRetries)
                throw;
            ++failuresInARow;
        }
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

}  // namespace

FileFetcher::FileFetcher(HttpClient& http, const RepoFolder& folder, ProgressTracker& progress)
    : http_(http)
    , folder_(folder)
    , progress_(progress)
{ }

int64_t FileFetcher::partialBytes(const RepoFolder& folder, const RemoteFile& file)
{
    std::error_code error;
    const auto size = fs::file_size(folder.partialPath(file.path, file.etag), error);
    if (error || static_cast<int64_t>(size) > file.size)
        return 0;
    return static_cast<int64_t>(size);
}

void FileFetcher::fetch(const RemoteFile& file)
{
    const auto target = folder_.filePath(file.path);
    const auto partial = folder_.partialPath(file.path, file.etag);
    std::error_code error;
    fs::create_directories(partial.parent_path(), error);
    if (error)
        throwWriteError(file.path, error.value());

    const bool hashing = VersionRecord::isSha256(file.etag);
    PartialFileSink sink(file, partial, progress_, hashing);
    if (sink.size() < file.size) {
        const auto response = downloadRest(http_, file, sink);
        if (response.status == 416) {
            fs::remove(partial, error);
            throw HubError("The model hub could not resume " + file.path + "; try again", HubErrorKind::HubFailed);
        }
        HttpClient::throwForStatus(response, "file " + file.path + " of repository " + folder_.repoID());
        if (response.status >= 300)
            throw HubError("The model hub sent no content for " + file.path, HubErrorKind::HubFailed);
    }
    if (sink.size() != file.size) {
        fs::remove(partial, error);
        throw HubError("Size mismatch for " + file.path + ": expected " + std::to_string(file.size) +
                       " bytes, received " + std::to_string(sink.size()),
                       HubErrorKind::HubFailed);
    }
    if (hashing && sink.digest() != file.etag) {
        fs::remove(partial, error);
        throw HubError("Hash mismatch for " + file.path, HubErrorKind::HubFailed);
    }
    sink.sync();

    const auto recordPath = folder_.recordPath(file.path);
    fs::remove(recordPath, error);
    fs::create_directories(target.parent_path(), error);
    fs::rename(partial, target, error);
    if (error)
        throw HubError("Could not move " + file.path + " into place: " + error.message(), HubErrorKind::LocalFiles);
    VersionRecord{file.commit, file.etag, file.size, VersionRecord::currentTime()}.save(recordPath);
    folder_.removeStalePartials(file.path);
}

}  // namespace hub
