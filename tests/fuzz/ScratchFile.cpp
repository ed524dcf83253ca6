/*
 * Creates one temporary folder per process on first use and keeps each named file inside it, where
 * every write replaces the whole content.
 */
#include "ScratchFile.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

struct Folder {
    std::filesystem::path path;
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondrel-fuzz-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in the buffer itself, so the same string holds the
        // real path afterwards.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        path = pattern;
    }
    ~Folder()
    {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

}  // namespace

const std::filesystem::path& ScratchFile::folder()
{
    static const Folder folder;
    return folder.path;
}

ScratchFile::ScratchFile(const char* name)
    : path_(folder() / name)
{ }

void ScratchFile::write(const uint8_t* data, std::size_t size) const
{
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // A failed write stops the run here, before a parser can read a short file.
    if (!out.flush())
        std::abort();
}
