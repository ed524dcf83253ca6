#pragma once

#include <cstddef>

namespace llm {

// Memory of the calling thread for a kernel's temporary arrays: at least `bytes` bytes aligned
// to 64, one block per slot, kept between calls (its contents are not). It lives in a file
// built without instruction-set flags, so that the kernels built with them need no container
// code of their own, whose out-of-line copies could then be shared with every caller.
void* threadScratch(int slot, std::size_t bytes);

// Slots in use, one per array a kernel needs at the same time.
inline constexpr int kScratchSlots = 8;

}  // namespace llm
