#pragma once

#include <filesystem>

namespace hub {

// Exclusive lock on a repository folder for as long as the object lives (flock on a lock file in
// the bookkeeping folder). Two attempts at the same repository, in this process or another, take
// turns: the second waits, then finds the files the first fetched.
class RepoLock {
public:
    // Blocks until the lock is held. Throws HubError.
    explicit RepoLock(const std::filesystem::path& lockFile);
    ~RepoLock();
    RepoLock(const RepoLock&) = delete;
    RepoLock& operator=(const RepoLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace hub
