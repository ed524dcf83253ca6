#pragma once

#include "llm/MemoryMapping.h"

#include <cstddef>

namespace llm {

// Anonymous memory on 2 MiB boundaries, backed by transparent huge pages where the kernel
// offers them (`always` or `madvise`). The weights and the cache are streamed in full for
// every generated token: with 4 KiB pages that is a TLB miss every 4 KiB, and each miss a page
// walk, which costs most under virtualisation (on one virtual machine it halved the speed
// of generation). Untouched pages take no memory, as with any anonymous mapping.
class HugePageMemory {
public:
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    // Whether the kernel backs memory that asks for it with huge pages.
    static bool available();
    // `bytes` rounded up to whole huge pages.
    static constexpr std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

    HugePageMemory() = default;
    // Less than a huge page gets ordinary pages. Throws std::bad_alloc when the address
    // space is exhausted.
    explicit HugePageMemory(std::size_t bytes);

    void* data() const { return mapping_.data(); }
    // From a huge page on, rounded up to whole huge pages.
    std::size_t size() const { return mapping_.size(); }
    // No more writes: a stray write faults instead of changing the contents.
    void makeReadOnly();

private:
    MemoryMapping mapping_;
};

}  // namespace llm
