// The quantised matrix products of each kernel table, single-threaded, on the shapes of one
// Llama 3.2 3B layer. Decode (1 token) reads matrices larger than the caches, so it shows
// the bytes of weights streamed per second; a prompt step (512 tokens) shows the
// multiply-adds per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"
#include "llm/model/HugePageMemory.h"

namespace {

using llm::QuantizedActivations;
using llm::QuantMatrix;

struct Weights {
    std::size_t wordCount;
    llm::HugePageMemory words;  // the packed values, on huge pages as the model's weights are
    std::vector<uint16_t> scales, biases;
    QuantMatrix m;

    Weights(int rows, int cols)
        : wordCount(static_cast<std::size_t>(rows) * cols / 8)
        , words(wordCount * sizeof(uint32_t))
    {
        std::mt19937 rng(1);
        auto* w = static_cast<uint32_t*>(words.data());
        for (std::size_t i = 0; i < wordCount; ++i)
            w[i] = rng();
        scales.assign(static_cast<std::size_t>(rows) * cols / 64, llm::floatToBf16(0.01f));
        biases.assign(scales.size(), llm::floatToBf16(-0.075f));
        m = {w, scales.data(), biases.data(), llm::ScaleType::BF16, rows, cols};
    }
    std::size_t bytes() const { return wordCount * 4 + scales.size() * 4; }
};

const llm::KernelTable* table(int index)
{
    switch (index) {
    case 0: return &llm::scalarKernels();
    case 1: return llm::avx2Kernels();
    case 3: return llm::avx2VnniKernels();
    default: return llm::avx512Kernels();
    }
}

// args: kernel table (0 scalar, 1 AVX2, 2 AVX-512, 3 AVX2 with AVX-VNNI), tokens, and whether
// several tokens are in the pair layout, as a pass with drafts runs them (read from memory
// like one token's)
void matmul(benchmark::State& state, int rows, int cols)
{
    const llm::KernelTable* k = table(static_cast<int>(state.range(0)));
    if (!k) {
        state.SkipWithError("the CPU lacks this instruction set");
        return;
    }
    const int tokens = static_cast<int>(state.range(1));
    const bool pairs = tokens == 1 || state.range(2) != 0;
    // several copies of the matrix for one token, so that decode streams from memory
    const int copies = pairs ? 8 : 1;
    std::vector<Weights> w;
    for (int i = 0; i < copies; ++i)
        w.emplace_back(rows, cols);
    std::mt19937 rng(2);
    std::normal_distribution<float> d;
    std::vector<float> x(static_cast<std::size_t>(tokens) * cols);
    for (auto& v : x)
        v = d(rng);
    QuantizedActivations xq;
    xq.resize(tokens, cols, pairs ? llm::ActivationLayout::Pairs : k->tokensLayout);
    for (int t = 0; t < tokens; ++t)
        xq.quantizeRow(t, x.data() + static_cast<std::size_t>(t) * cols);
    std::vector<float> out(static_cast<std::size_t>(tokens) * rows);
    int i = 0;
    for (auto _ : state) {
        k->matmul(w[i].m, xq, 0, rows, out.data(), rows);
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % copies;
    }
    state.SetLabel(k->name);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w[0].bytes()));
    state.counters["MAC/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rows * cols * tokens, benchmark::Counter::kIsRate);
}

void args(benchmark::internal::Benchmark* b)
{
    for (int table : {0, 1, 2, 3}) {
        for (int tokens : {1, 512})
            if (!(table == 0 && tokens > 1))  // the portable table is too slow for the prompt
                b->Args({table, tokens, 0});
        if (table != 0)
            for (int tokens : {2, 4, 8})
                b->Args({table, tokens, 1});
    }
    b->ArgNames({"table", "tokens", "pairs"});
}

void BM_GateProjection(benchmark::State& s)
{
    matmul(s, 8192, 3072);
}  // also up
void BM_DownProjection(benchmark::State& s)
{
    matmul(s, 3072, 8192);
}
void BM_QueryProjection(benchmark::State& s)
{
    matmul(s, 3072, 3072);
}  // also o_proj

BENCHMARK(BM_GateProjection)->Apply(args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DownProjection)->Apply(args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryProjection)->Apply(args)->Unit(benchmark::kMicrosecond);

}  // namespace
