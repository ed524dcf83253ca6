/*
 * Keeps a raw byte count that may fall and hands the callback only new highs, clamped to the
 * total. received() reports once enough bytes or time have gone by; finish() sets the count to the
 * total.
 */
#include "hub/ProgressTracker.h"

#include <algorithm>

namespace hub {

ProgressTracker::ProgressTracker(const ProgressCallback& callback, int64_t totalBytes, int64_t presentBytes)
    : callback_(callback)
    , total_(totalBytes)
    , actual_(presentBytes)
{
    report();
}

void ProgressTracker::received(int64_t bytes)
{
    actual_ += bytes;
    if (actual_ - actualAtReport_ >= reportEveryBytes || std::chrono::steady_clock::now() - reportedAt_ >= reportEvery)
        report();
}

void ProgressTracker::discarded(int64_t bytes)
{
    actual_ -= bytes;
    // Without this the difference in received() would stay negative until the lost bytes were made
    // up.
    actualAtReport_ = actual_;
}

void ProgressTracker::finish()
{
    actual_ = total_;
    report();
}

void ProgressTracker::report()
{
    actualAtReport_ = actual_;
    reportedAt_ = std::chrono::steady_clock::now();
    const int64_t completed = std::clamp<int64_t>(actual_, 0, total_);
    // reported_ starts at -1, so a starting count of 0 is still reported.
    if (completed <= reported_)
        return;
    reported_ = completed;
    if (callback_)
        callback_(Progress{completed, total_});
}

}  // namespace hub
