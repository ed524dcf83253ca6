#include "ReadBandwidth.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ONDREL_X86 1
#endif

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

// The sums below take whole runs of this many words (256 bytes).
constexpr std::size_t kRunWords = 32;

// Sums of the 64-bit words of [words, words + count) (count a multiple of kRunWords), with the
// widest loads the processor has and four sums apart. A core keeps only so many reads from memory on
// their way, and each instruction of a loop holds its place in line: summing with 8- or
// 16-byte loads read well below what the same threads read with 64-byte ones (figures in
// bench/FIGURES.md), a bound the products could then seem to pass.
using SumWords = uint64_t (*)(const uint64_t* words, std::size_t count);

#ifdef ONDREL_X86
__attribute__((target("avx512f"))) uint64_t sumWordsAvx512(const uint64_t* words, std::size_t count)
{
    __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = 0; i < count; i += kRunWords) {
        s0 = _mm512_add_epi64(s0, _mm512_loadu_si512(words + i));
        s1 = _mm512_add_epi64(s1, _mm512_loadu_si512(words + i + 8));
        s2 = _mm512_add_epi64(s2, _mm512_loadu_si512(words + i + 16));
        s3 = _mm512_add_epi64(s3, _mm512_loadu_si512(words + i + 24));
    }
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(s0, s1), _mm512_add_epi64(s2, s3)));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
}

__attribute__((target("avx2"))) uint64_t sumWordsAvx2(const uint64_t* words, std::size_t count)
{
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = 0; i < count; i += kRunWords) {
        const auto* v = reinterpret_cast<const __m256i*>(words + i);
        s0 = _mm256_add_epi64(s0, _mm256_add_epi64(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)));
        s1 = _mm256_add_epi64(s1, _mm256_add_epi64(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
        s2 = _mm256_add_epi64(s2, _mm256_add_epi64(_mm256_loadu_si256(v + 4), _mm256_loadu_si256(v + 5)));
        s3 = _mm256_add_epi64(s3, _mm256_add_epi64(_mm256_loadu_si256(v + 6), _mm256_loadu_si256(v + 7)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                       _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3)));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

uint64_t sumWordsPortable(const uint64_t* words, std::size_t count)
{
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t i = 0; i < count; i += 4) {
        s0 += words[i];
        s1 += words[i + 1];
        s2 += words[i + 2];
        s3 += words[i + 3];
    }
    return s0 + s1 + s2 + s3;
}

SumWords widestSum()
{
#ifdef ONDREL_X86
    if (__builtin_cpu_supports("avx512f"))
        return sumWordsAvx512;
    if (__builtin_cpu_supports("avx2"))
        return sumWordsAvx2;
#endif
    return sumWordsPortable;
}

}  // namespace

ReadBandwidth::ReadBandwidth(int threads, std::size_t bytes)
    : threads_(threads)
    , memory_(bytes)
    , words_(bytes / sizeof(uint64_t) / kRunWords * kRunWords)
{
    auto* words = static_cast<uint64_t*>(memory_.data());
    for (std::size_t i = 0; i < words_; ++i)
        words[i] = i;
}

double ReadBandwidth::sample()
{
    static const SumWords sum = widestSum();
    double best = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::thread> pool;
        std::vector<uint64_t> sums(threads_);
        const uint64_t* words = static_cast<const uint64_t*>(memory_.data());
        const auto t0 = std::chrono::steady_clock::now();
        for (int t = 0; t < threads_; ++t)
            pool.emplace_back([&, t] {
                const std::size_t runs = words_ / kRunWords;
                const std::size_t b = runs * t / threads_ * kRunWords, e = runs * (t + 1) / threads_ * kRunWords;
                sums[t] = sum(words + b, e - b);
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
