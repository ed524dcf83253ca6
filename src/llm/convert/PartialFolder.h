#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace llm {

// A folder being written: removed with everything in it when this goes out of scope, unless
// released once the folder is whole (renamed into place), so that a failure or an exception
// never leaves half of a copy behind.
class PartialFolder {
public:
    explicit PartialFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartialFolder()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    PartialFolder(const PartialFolder&) = delete;
    PartialFolder& operator=(const PartialFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

}  // namespace llm
