/*
 * Wraps an OpenSSL digest context that is ready for input once constructed and again after
 * hexDigest(). update() and updateFromFile() add to the same running hash, hexDigest() ends it,
 * and ofFile() runs the whole sequence for one path.
 */
#include "hub/Sha256.h"

#include "hub/HubError.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace hub {

namespace {
constexpr std::size_t readChunk = 4 << 20;
}

Sha256::Sha256()
    : context_(EVP_MD_CTX_new())
{
    if (!context_)
        throw HubError("Could not set up SHA-256");
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_);
}

void Sha256::reset()
{
    if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
        throw HubError("Could not set up SHA-256");
}

void Sha256::update(const void* data, std::size_t size)
{
    EVP_DigestUpdate(context_, data, size);
}

std::string Sha256::hexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    // Starts a new hash, so a second call with no input in between returns the digest of empty
    // input.
    reset();
    return out;
}

// Reads from the descriptor's current position. A negative size means up to the end of the file:
// remaining then never changes, and reaching the end is success. With a size given, a file that
// ends early returns false.
bool Sha256::updateFromFile(int fd, long long size)
{
    std::vector<char> buffer(readChunk);
    long long remaining = size;
    while (remaining != 0) {
        // A size of 5 MiB asks for 4 MiB first and then 1 MiB, so nothing past the size is hashed.
        const auto wanted = remaining < 0 ? buffer.size() : std::min<std::size_t>(buffer.size(), remaining);
        const ssize_t got = ::read(fd, buffer.data(), wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return remaining < 0;
        update(buffer.data(), static_cast<std::size_t>(got));
        if (remaining > 0)
            remaining -= got;
    }
    return true;
}

std::string Sha256::ofFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw HubError("Could not read " + path.string() + ": " + std::strerror(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hash;
    const bool ok = hash.updateFromFile(fd, -1);
    // Saved before close(), which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (!ok)
        throw HubError("Could not read " + path.string() + ": " + std::strerror(error));
    return hash.hexDigest();
}

}  // namespace hub
