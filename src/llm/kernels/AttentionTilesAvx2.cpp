// The prompt's attention with AVX2 + FMA, in tiles of queries times cached positions: each
// cached key and value converted from half precision is used by six queries at once, where a
// query at a time (the entry for a generated token) converts it for the heads of one token
// only. Every query goes through the same operations in the same order whatever its tile
// holds, so that a position's result does not depend on how the prompt was cut into steps.
// Measure with: ONDREL_KERNELS=avx2 build/bench/llm/core/llm_core_bench --benchmark_filter='Attention/table:1/'
#include <immintrin.h>

#include <algorithm>

#include "llm/kernels/KernelsAvx2.h"
#include "llm/kernels/ScratchMemory.h"

namespace llm::avx2 {
namespace {

// Queries of one tile; the scores take them 6 at a time against 2 stripes of 8 positions,
// the weighted sums 6 at a time against 16 values of the head: 12 of the 16 registers.
constexpr int kTileQueries = 12;
constexpr int kGroupQueries = 6;
constexpr int kStripe = 8;

// The 8 positions of stripe s: key value d of position 8s + j at keys(s)[d * blockSize + j].
struct KeyStripes {
    const uint16_t* const* blocks;
    int blockSize;
    const uint16_t* operator()(std::size_t s) const
    {
        const std::size_t first = kStripe * s;
        return blocks[first / blockSize] + first % blockSize;
    }
};

// scale * q . k of kGroupQueries queries against S stripes from `first` on, into
// scores[q * stride + 8 s + lane].
template <int S>
void scoreBlock(const float* const* q, const KeyStripes& stripes, int hd, std::size_t first, __m256 scale,
                float* scores, std::size_t stride)
{
    __m256 acc[kGroupQueries][S];
    for (int i = 0; i < kGroupQueries; ++i)
        for (int s = 0; s < S; ++s)
            acc[i][s] = _mm256_setzero_ps();
    const uint16_t* keys[S];
    for (int s = 0; s < S; ++s)
        keys[s] = stripes(first + s);
    for (int d = 0; d < hd; ++d) {
        __m256 k[S];
        for (int s = 0; s < S; ++s)
            k[s] = loadHalves8(keys[s] + static_cast<std::size_t>(d) * stripes.blockSize);
        for (int i = 0; i < kGroupQueries; ++i) {
            const __m256 qd = _mm256_broadcast_ss(q[i] + d);
            for (int s = 0; s < S; ++s)
                acc[i][s] = _mm256_fmadd_ps(qd, k[s], acc[i][s]);
        }
    }
    for (int i = 0; i < kGroupQueries; ++i)
        for (int s = 0; s < S; ++s)
            _mm256_storeu_ps(scores + i * stride + kStripe * (first + s), _mm256_mul_ps(acc[i][s], scale));
}

// The weighted sums of kGroupQueries queries (weights[i * stride + j], zero past each
// query's last position) over positions [0, seen), values 16 d .. 16 d + 15 of the head,
// into out[i] + 16 d.
void mixBlock(const float* weights, std::size_t stride, const uint16_t* const* valueBlocks, int blockSize, int hd,
              std::size_t seen, int d, float* const* out)
{
    __m256 acc[kGroupQueries][2];
    for (int i = 0; i < kGroupQueries; ++i)
        acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    for (std::size_t first = 0; first < seen; first += blockSize) {
        const std::size_t end = std::min<std::size_t>(seen, first + blockSize);
        const uint16_t* v = valueBlocks[first / blockSize] + 16 * d;
        for (std::size_t j = first; j < end; ++j, v += hd) {
            const __m256 v0 = loadHalves8(v), v1 = loadHalves8(v + 8);
            for (int i = 0; i < kGroupQueries; ++i) {
                const __m256 w = _mm256_broadcast_ss(weights + i * stride + j);
                acc[i][0] = _mm256_fmadd_ps(w, v0, acc[i][0]);
                acc[i][1] = _mm256_fmadd_ps(w, v1, acc[i][1]);
            }
        }
    }
    for (int i = 0; i < kGroupQueries; ++i) {
        _mm256_storeu_ps(out[i] + 16 * d, acc[i][0]);
        _mm256_storeu_ps(out[i] + 16 * d + 8, acc[i][1]);
    }
}

}  // namespace

bool attentionTilesFit(const AttentionArgs& a)
{
    return a.headDim % 16 == 0 && a.blockSize % (2 * kStripe) == 0;
}

void attentionTiles(const AttentionArgs& a, void (*softmax)(float*, int))
{
    const int hd = a.headDim;
    const std::size_t count = a.firstPosition + a.tokens;  // positions the last token sees
    const std::size_t stride = (count + 2 * kStripe - 1) / (2 * kStripe) * (2 * kStripe);
    auto* scores = static_cast<float*>(threadScratch(0, kTileQueries * stride * sizeof(float)));
    // where the rows past a partial tile's last query go
    auto* spare = static_cast<float*>(threadScratch(1, static_cast<std::size_t>(hd) * sizeof(float)));
    const KeyStripes stripes{a.keyBlocks, a.blockSize};
    const __m256 scale = _mm256_set1_ps(a.scale);

    const int queries = a.tokens * a.heads;  // query i: token i / heads, head i % heads
    for (int q0 = 0; q0 < queries; q0 += kTileQueries) {
        const int n = std::min(kTileQueries, queries - q0);
        const std::size_t seen = a.firstPosition + (q0 + n - 1) / a.heads + 1;  // by the tile's last query
        const float* q[kTileQueries];
        float* out[kTileQueries];
        std::size_t positions[kTileQueries];
        for (int i = 0; i < kTileQueries; ++i) {
            // a partial tile repeats its last query, whose extra results go to `spare`
            const int at = q0 + std::min(i, n - 1);
            const int t = at / a.heads, h = at % a.heads;
            const std::size_t offset = static_cast<std::size_t>(t) * a.stride + static_cast<std::size_t>(h) * hd;
            q[i] = a.q + offset;
            out[i] = i < n ? a.out + offset : spare;
            positions[i] = a.firstPosition + t + 1;
        }
        const std::size_t stripeCount = (seen + kStripe - 1) / kStripe;
        for (int g = 0; g < kTileQueries; g += kGroupQueries) {
            float* rows = scores + g * stride;
            std::size_t s = 0;
            for (; s + 2 <= stripeCount; s += 2)
                scoreBlock<2>(q + g, stripes, hd, s, scale, rows, stride);
            if (s < stripeCount)
                scoreBlock<1>(q + g, stripes, hd, s, scale, rows, stride);
        }
        // each query's weights over the positions it sees, zeros after
        for (int i = 0; i < kTileQueries; ++i) {
            float* w = scores + i * stride;
            softmax(w, static_cast<int>(positions[i]));
            std::fill(w + positions[i], w + seen, 0.0f);
        }
        for (int g = 0; g < kTileQueries; g += kGroupQueries)
            for (int d = 0; d < hd / 16; ++d)
                mixBlock(scores + g * stride, stride, a.valueBlocks, a.blockSize, hd, seen, d, out + g);
    }
}

}  // namespace llm::avx2
