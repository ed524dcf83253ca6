// The attention of one key/value head of the Llama 3.2 3B shape (three query heads of 128
// values) over a cache of random halves, on one thread and on two at once: a prompt's task
// (128 tokens, the multiply-adds per second) and a generated token's (the cache's bytes read
// per second), at the start of the context and 4,096 tokens into it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"
#include "llm/model/HugePageMemory.h"

namespace {

constexpr int kHeads = 3, kHeadDim = 128, kBlock = 256, kPromptTokens = 128;

const llm::KernelTable* table(int index)
{
    return index == 1 ? llm::avx2Kernels() : llm::avx512Kernels();
}

// args: kernel table (1 AVX2, 2 AVX-512), positions before the tokens, tokens
void attention(benchmark::State& state)
{
    const llm::KernelTable* k = table(static_cast<int>(state.range(0)));
    if (!k) {
        state.SkipWithError("the CPU lacks this instruction set");
        return;
    }
    const std::size_t first = static_cast<std::size_t>(state.range(1));
    const int tokens = static_cast<int>(state.range(2));
    const std::size_t count = first + tokens;
    const std::size_t blocks = (count + kBlock - 1) / kBlock;
    std::mt19937 rng(3);
    std::normal_distribution<float> d;
    // A generated token's cache is read from memory: the passes take turns over caches that
    // together are far larger than the processor's caches, as the heads and layers of a
    // model do. A prompt's task works on one cache, as each task of the model does.
    // The blocks lie as in the model's cache, each block of every cache side by side, so a
    // cache's next block is far from its last: with each cache's blocks in one run instead,
    // the same kernels read a generated token's cache up to a third faster here than in the
    // model, and changes that won here did nothing there.
    const std::size_t caches = tokens == 1 ? 96 : 1;
    const std::size_t cacheHalves = blocks * kBlock * kHeadDim;
    // on huge pages, as the model's cache is
    llm::HugePageMemory keyMemory(caches * cacheHalves * sizeof(uint16_t)), valueMemory(keyMemory.size());
    auto* keys = static_cast<uint16_t*>(keyMemory.data());
    auto* values = static_cast<uint16_t*>(valueMemory.data());
    for (std::size_t i = 0; i < cacheHalves; ++i) {
        keys[i] = llm::floatToF16(d(rng));
        values[i] = llm::floatToF16(d(rng));
    }
    for (std::size_t c = 1; c < caches; ++c) {
        std::copy_n(keys, cacheHalves, keys + c * cacheHalves);
        std::copy_n(values, cacheHalves, values + c * cacheHalves);
    }
    std::vector<const uint16_t*> keyBlocks, valueBlocks;  // (cache, block), lying at (block, cache)
    for (std::size_t c = 0; c < caches; ++c)
        for (std::size_t b = 0; b < blocks; ++b) {
            keyBlocks.push_back(keys + (b * caches + c) * kBlock * kHeadDim);
            valueBlocks.push_back(values + (b * caches + c) * kBlock * kHeadDim);
        }
    std::vector<float> q(static_cast<std::size_t>(tokens) * kHeads * kHeadDim), out(q.size());
    for (auto& v : q)
        v = d(rng);
    std::vector<float> scores(kHeads * count);
    llm::AttentionArgs a{q.data(), out.data(),       kHeads * kHeadDim,  tokens, kHeads, kHeadDim,
                         first,    keyBlocks.data(), valueBlocks.data(), kBlock, 0.088f, scores.data()};
    std::size_t cache = 0;
    for (auto _ : state) {
        a.keyBlocks = keyBlocks.data() + cache * blocks;
        a.valueBlocks = valueBlocks.data() + cache * blocks;
        cache = (cache + 1) % caches;
        if (tokens == 1)
            llm::attentionPerQuery(*k, a);
        else
            k->attention(a);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(k->name);
    // every query meets every position it sees twice (score, weighted sum)
    const double seen = static_cast<double>(tokens) * first + tokens * (tokens + 1) / 2.0;
    state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 * kHeads * kHeadDim * seen,
                                                 benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * kHeadDim * 2 * sizeof(uint16_t)));
}

void args(benchmark::internal::Benchmark* b)
{
    for (int table : {1, 2})
        for (int first : {0, 4096})
            for (int tokens : {1, kPromptTokens})
                b->Args({table, first, tokens});
    b->ArgNames({"table", "first", "tokens"});
}

BENCHMARK(attention)->Name("BM_Attention")->Apply(args)->Unit(benchmark::kMicrosecond);
// Two threads at once, each on caches of its own, as the model's heads share the memory: the
// figure a generated token meets (the time is per pass of both).
BENCHMARK(attention)
    ->Name("BM_Attention2")
    ->Apply(args)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(2)
    ->UseRealTime();

}  // namespace
