#pragma once

#include <cstddef>
#include <cstdint>

#include "llm/model/HugePageMemory.h"

// The memory's read bandwidth, measured by `threads` threads summing a buffer far larger
// than the caches with the widest loads the processor has: the speed a token's reading of the
// weights is held to.
// The buffer is on huge pages where the kernel offers them, as the weights are, so that both
// pay the same for their address translation.
// On a shared machine the bandwidth moves by half from one second to the next, so a
// benchmark samples it between stretches of the work it compares with it.
class ReadBandwidth {
public:
    ReadBandwidth(int threads, std::size_t bytes);
    // Bytes per second, the best of two passes.
    double sample();

private:
    int threads_;
    llm::HugePageMemory memory_;
    std::size_t words_;  // whole runs of the sums (ReadBandwidth.cpp)
};

// The peak resident memory (VmHWM) of this process in bytes, leaving out ReadBandwidth's
// buffers: keep() before a buffer is made notes the peak so far; restart() after it is gone
// starts the kernel's count again from the memory now resident.
class PeakMemory {
public:
    void keep();
    void restart();
    std::size_t peak() const;

private:
    std::size_t before_ = 0;
};
