/*
 * Owns an mmap range through moves and destruction, with a null pointer standing for "nothing to
 * unmap". A file mapping outlives its descriptor, so the caller may close that straight after
 * ofFile.
 */
#include "llm/MemoryMapping.h"

#include "llm/Error.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/mman.h>

namespace llm {

MemoryMapping MemoryMapping::ofFile(int fd, std::size_t size, bool populate)
{
    // mmap refuses a length of 0, so an empty file becomes an empty object.
    if (size == 0)
        return {};
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
    if (data == MAP_FAILED)
        throw Error(std::strerror(errno));
    return MemoryMapping(data, size);
}

MemoryMapping::~MemoryMapping()
{
    if (data_)
        ::munmap(data_, size_);
}

// The source is left empty, so its destructor does not unmap the range a second time.
MemoryMapping::MemoryMapping(MemoryMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr))
    , size_(std::exchange(other.size_, 0))
{ }

MemoryMapping& MemoryMapping::operator=(MemoryMapping&& other) noexcept
{
    if (this != &other) {
        if (data_)
            ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MemoryMapping::prefetch() const
{
    // Only advice to the kernel, so the result is ignored.
    if (data_)
        ::madvise(data_, size_, MADV_WILLNEED);
}

}  // namespace llm
