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
{
    const std::size_t size = bytes < kHugePage ? bytes : roundUp(bytes);
    if (size == 0)
        return;
    if (size < kHugePage) {
        // less than one huge page: ordinary pages, or a few bytes would hold a huge page
        void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED)
            throw std::bad_alloc();
        mapping_ = MemoryMapping(data, size);
        return;
    }
    // Map a huge page more than asked and cut the ends away, so that the range starts on a
    // huge page boundary whatever the kernel places it at.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = roundUp(start);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    if (const std::size_t tail = start + kHugePage - aligned; tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    mapping_ = MemoryMapping(reinterpret_cast<void*>(aligned), size);
    ::madvise(mapping_.data(), size, MADV_HUGEPAGE);
}

void HugePageMemory::makeReadOnly()
{
    if (mapping_.data())
        ::mprotect(mapping_.data(), mapping_.size(), PROT_READ);
}

}  // namespace llm
