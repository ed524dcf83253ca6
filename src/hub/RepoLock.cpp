/*
 * Holds a blocking flock between constructor and destructor; closing the descriptor is what
 * releases it.
 */
#include "hub/RepoLock.h"

#include "hub/HubError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hub {

RepoLock::RepoLock(const std::filesystem::path& lockFile)
{
    std::error_code error;
    // The result is not looked at, because a folder that could not be made shows up as a failing
    // open.
    std::filesystem::create_directories(lockFile.parent_path(), error);
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw HubError("Could not lock the model folder " + lockFile.parent_path().parent_path().string() + ": " +
                       std::strerror(errno), HubErrorKind::LocalFiles);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        // Saved before close, which may change errno. The destructor does not run when a
        // constructor throws, so the descriptor is closed here.
        const int lockError = errno;
        ::close(fd_);
        throw HubError("Could not lock the model folder: " + std::string(std::strerror(lockError)), HubErrorKind::LocalFiles);
    }
}

RepoLock::~RepoLock()
{
    ::close(fd_);
}

}  // namespace hub
