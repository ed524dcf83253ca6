/*
 * Hands out aligned temporary memory per thread and slot; a larger request may move the slot's
 * block, which invalidates pointers obtained from it earlier.
 */
#include "llm/kernels/ScratchMemory.h"

#include <cstdint>
#include <vector>

namespace llm {

void* threadScratch(int slot, std::size_t bytes)
{
    constexpr std::size_t kAlignment = 64;
    thread_local std::vector<std::byte> blocks[kScratchSlots];
    std::vector<std::byte>& block = blocks[slot];
    if (block.size() < bytes + kAlignment)
        block.resize(bytes + kAlignment);
    const auto address = reinterpret_cast<std::uintptr_t>(block.data());
    // The outer remainder keeps an aligned address unmoved: remainder 16 skips 48 bytes, remainder
    // 0 skips none.
    return block.data() + (kAlignment - address % kAlignment) % kAlignment;
}

}  // namespace llm
