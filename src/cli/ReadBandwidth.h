#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The memory's read bandwidth, measured by `threads` threads summing a buffer far larger
// than the caches with plain loads: the speed a token's reading of the weights is held to.
// On a shared machine the bandwidth moves by half from one second to the next, so a
// benchmark samples it between stretches of the work it compares with it.
class ReadBandwidth {
public:
    ReadBandwidth(int threads, std::size_t bytes);
    // Bytes per second, the best of two passes.
    double sample();

private:
    int threads_;
    std::vector<uint64_t> buffer_;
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
