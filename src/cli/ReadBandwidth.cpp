#include "ReadBandwidth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t highWaterMark()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace

ReadBandwidth::ReadBandwidth(int threads, std::size_t bytes)
    : threads_(threads)
    , memory_(bytes)
    , words_(bytes / sizeof(uint64_t))
{
    auto* words = static_cast<uint64_t*>(memory_.data());
    for (std::size_t i = 0; i < words_; ++i)
        words[i] = i;
}

double ReadBandwidth::sample()
{
    double best = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::thread> pool;
        std::vector<uint64_t> sums(threads_);
        const uint64_t* words = static_cast<const uint64_t*>(memory_.data());
        const auto t0 = std::chrono::steady_clock::now();
        for (int t = 0; t < threads_; ++t)
            pool.emplace_back([&, t] {
                const std::size_t b = words_ * t / threads_, e = words_ * (t + 1) / threads_;
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (std::size_t i = b; i + 4 <= e; i += 4) {
                    s0 += words[i];
                    s1 += words[i + 1];
                    s2 += words[i + 2];
                    s3 += words[i + 3];
                }
                sums[t] = s0 + s1 + s2 + s3;
            });
        for (auto& th : pool)
            th.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, static_cast<double>(words_ * sizeof(uint64_t)) / s);
        if (sums[0] == 42)  // keeps the sums from being optimised away
            std::fputs("", stderr);
    }
    return best;
}

void PeakMemory::keep()
{
    before_ = std::max(before_, highWaterMark());
}

void PeakMemory::restart()
{
    // 5 resets VmHWM to the current resident size
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

std::size_t PeakMemory::peak() const
{
    return std::max(before_, highWaterMark());
}
