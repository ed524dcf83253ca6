#pragma once

#include <cstdint>
#include <functional>

namespace hub {

// Byte-counted progress of bringing a repository up to date: bytes of the matching files that are
// present (already current, partly received, or just received) against the size of all of them.
struct Progress {
    int64_t completedBytes = 0;
    int64_t totalBytes = 0;

    // Completed share in 0...1; 0 while the total is unknown or zero.
    double fraction() const;
};

// Called with the progress so far; may be called on any thread.
using ProgressCallback = std::function<void(const Progress&)>;

}  // namespace hub
