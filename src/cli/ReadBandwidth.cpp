#include "ReadBandwidth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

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
    , buffer_(bytes / sizeof(uint64_t))
{
    for (std::size_t i = 0; i < buffer_.size(); ++i)
        buffer_[i] = i;
}

double ReadBandwidth::sample()
{
    double best = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::thread> pool;
        std::vector<uint64_t> sums(threads_);
        const auto t0 = std::chrono::steady_clock::now();
        for (int t = 0; t < threads_; ++t)
            pool.emplace_back([&, t] {
                const std::size_t b = buffer_.size() * t / threads_, e = buffer_.size() * (t + 1) / threads_;
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (std::size_t i = b; i + 4 <= e; i += 4) {
                    s0 += buffer_[i];
                    s1 += buffer_[i + 1];
                    s2 += buffer_[i + 2];
                    s3 += buffer_[i + 3];
                }
                sums[t] = s0 + s1 + s2 + s3;
            });
        for (auto& th : pool)
            th.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, static_cast<double>(buffer_.size() * sizeof(uint64_t)) / s);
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
