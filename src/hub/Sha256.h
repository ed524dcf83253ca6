#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

struct evp_md_ctx_st;

namespace hub {

// Incremental SHA-256 (OpenSSL), hex digest in lowercase as the hub writes entity tags.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    std::string hexDigest();
    void reset();

    // Hashes a whole file. Throws HubError when it cannot be read.
    static std::string ofFile(const std::filesystem::path& path);
    // Feeds the first `size` bytes of an open file into the hash; false on a read error.
    bool updateFromFile(int fd, long long size);

private:
    evp_md_ctx_st* context_;
};

}  // namespace hub
