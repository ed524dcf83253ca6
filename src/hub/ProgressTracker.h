#pragma once

#include "hub/Progress.h"

#include <chrono>
#include <cstdint>

namespace hub {

// Turns byte counts from the transfers into progress reports: often enough for a smooth bar (every
// 512 KiB or 100 ms of transfer, whichever comes first), never going backwards (a file that has to
// start over holds the bar until it has caught up), and ending at the total.
class ProgressTracker {
public:
    // Reports the starting point at once.
    ProgressTracker(const ProgressCallback& callback, int64_t totalBytes, int64_t presentBytes);

    void received(int64_t bytes);
    // Bytes counted before that turned out unusable (a partial file the server would not resume).
    void discarded(int64_t bytes);
    void finish();

    static constexpr int64_t reportEveryBytes = 512 * 1024;
    static constexpr std::chrono::milliseconds reportEvery{100};

private:
    void report();

    const ProgressCallback& callback_;
    int64_t total_;
    int64_t actual_;
    int64_t reported_ = -1;
    int64_t actualAtReport_ = 0;
    std::chrono::steady_clock::time_point reportedAt_;
};

}  // namespace hub
