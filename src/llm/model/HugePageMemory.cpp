#include "llm/model/HugePageMemory.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <new>
#include <string>
#include <utility>

namespace llm {

bool HugePageMemory::available()
{
    static const bool offered = [] {
        std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string modes;
        std::getline(in, modes);
        return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
    }();
    return offered;
}

HugePageMemory::HugePageMemory(std::size_t bytes)
    : size_(bytes < kHugePage ? bytes : roundUp(bytes))
{
    if (size_ == 0)
        return;
    if (size_ < kHugePage) {
        // less than one huge page: ordinary pages, or a few bytes would hold a huge page
        data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data_ == MAP_FAILED) {
            data_ = nullptr;
            throw std::bad_alloc();
        }
        return;
    }
    // Map a huge page more than asked and cut the ends away, so that the range starts on a
    // huge page boundary whatever the kernel places it at.
    void* raw = ::mmap(nullptr, size_ + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = roundUp(start);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    if (const std::size_t tail = start + kHugePage - aligned; tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + size_), tail);
    data_ = reinterpret_cast<void*>(aligned);
    ::madvise(data_, size_, MADV_HUGEPAGE);
}

HugePageMemory::~HugePageMemory()
{
    if (data_)
        ::munmap(data_, size_);
}

HugePageMemory::HugePageMemory(HugePageMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr))
    , size_(std::exchange(other.size_, 0))
{ }

HugePageMemory& HugePageMemory::operator=(HugePageMemory&& other) noexcept
{
    if (this != &other) {
        if (data_)
            ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void HugePageMemory::makeReadOnly()
{
    if (data_)
        ::mprotect(data_, size_, PROT_READ);
}

}  // namespace llm
