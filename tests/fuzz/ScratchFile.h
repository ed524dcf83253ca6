#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

// A file in a private temporary folder that a fuzz target rewrites with each input, for the
// parsers that read a path (they are fuzzed through their real file handling). The folder is
// removed when the process ends normally.
class ScratchFile {
public:
    explicit ScratchFile(const char* name);

    const std::filesystem::path& path() const { return path_; }
    // The folder holding the file, for targets that need neighbours beside it.
    static const std::filesystem::path& folder();

    void write(const uint8_t* data, std::size_t size) const;

private:
    std::filesystem::path path_;
};
