// The AVX-512 product for one token (and the few-token steps that use the pair layout):
// VNNI int8 dot products (vpdpbusd: unsigned 4-bit weights times signed 8-bit activations,
// summed in groups of four into 32-bit lanes), streaming the weights from memory once.
// Measure with: build/bench/llm/core/llm_core_bench --benchmark_filter='/table:2/tokens:1/'
#include <algorithm>
#include <type_traits>

#include "llm/kernels/KernelsAvx512.h"

namespace llm::avx512 {
namespace {

// Lane k of entry q picks, from 16 per-group values, group 2q (lanes 0-7) or 2q + 1
// (lanes 8-15): the layout of the accumulator of the q-th pair of a block of 16 groups.
alignas(64) constexpr int32_t kPairLanes[8][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},
    {2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3},
    {4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5},
    {6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7},
    {8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9},
    {10, 10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11},
    {12, 12, 12, 12, 12, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13},
    {14, 14, 14, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15, 15},
};

// The activations of one pair of groups (QuantizedActivations' layout): the even and the
// odd values' high digits, and their low digits.
struct PairActivations {
    explicit PairActivations(const int8_t* p)
        : even(_mm512_loadu_si512(p))
        , odd(_mm512_loadu_si512(p + QuantizedActivations::kOddOffset))
        , evenLow(_mm512_loadu_si512(p + QuantizedActivations::kLowOffset))
        , oddLow(_mm512_loadu_si512(p + QuantizedActivations::kLowOffset + QuantizedActivations::kOddOffset))
    { }
    __m512i even, odd, evenLow, oddLow;
};

// One weight row's pair of groups (low nibbles = even values, high nibbles = odd ones)
// times the activations, in 32-bit lanes: lanes 0-7 the first group, 8-15 the second; the
// high digits' sum times 256 plus the low digits'.
inline __m512i pairDot(__m512i lo, __m512i hi, const PairActivations& a)
{
    __m512i i = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, a.even);
    i = _mm512_dpbusd_epi32(i, hi, a.odd);
    i = _mm512_slli_epi32(i, 8);
    i = _mm512_dpbusd_epi32(i, lo, a.evenLow);
    return _mm512_dpbusd_epi32(i, hi, a.oddLow);
}

// The sums a row's products carry from one span of its groups to the next, per token.
struct RowSums {
    __m512 acc, bacc;
};

// Row r times tokens t0 .. t0 + T - 1 of activations in the pair layout, streaming the
// weights from memory: the product for one token (T = 1), and for the few tokens of a pass
// with drafts, which unpack each pair of weight groups once for all of them. Each token's
// sums run exactly as they do alone, so its result does not depend on T. One row at a time,
// so that the weights are read as one sequential stream: walking 2 or 8 rows side by side,
// as separate streams, read from memory at about two thirds of the speed (`ondrel-cli bench -t
// 1 -p 0 -n 32`, its share of the read bound; figures in bench/FIGURES.md). `fetchAhead` is
// w.fetchAhead(), worked out once a call.
// Only the groups [first, end) (first a multiple of 16): the sums start from zero for the
// row's first groups, else from `carried`; with more groups to come (`out` null) they go back
// there, at the row's end they are added up into out[t * ld + r].
template <ScaleType S, int T>
void vectorRows(const QuantMatrix& w, const QuantizedActivations& x, int t0, int r, int first, int end,
                RowSums* carried, float* out, std::size_t ld, std::size_t fetchAhead)
{
    const int groups = end;  // the blocks below run up to here
    const __m512i mask = _mm512_set1_epi8(0x0f);
    // the L1 prefetch runs this far ahead of the pair being read
    constexpr std::size_t kPrefetchAhead = 4 * kCacheLine;

    const uint8_t* wr = w.rowBytes(r);
    const uint16_t* sc = w.rowScales(r);
    const uint16_t* bi = w.rowBiases(r);
    const uint8_t* ahead = wr + fetchAhead;

    __m512 acc[T], bacc[T];
    for (int t = 0; t < T; ++t) {
        acc[t] = first > 0 ? carried[t].acc : _mm512_setzero_ps();
        bacc[t] = first > 0 ? carried[t].bacc : _mm512_setzero_ps();
    }

    // the groups g .. g + n - 1 (n <= 16, g even)
    auto block = [&](int g, auto count) {
        constexpr bool kFull = !std::is_same_v<decltype(count), int>;
        const int n = kFull ? kBlockGroups : static_cast<int>(count);
        const __mmask16 present = static_cast<__mmask16>((1u << n) - 1);
        const __m512 scales = loadHalf16<S>(sc + g, n);
        const __m512 biases = loadHalf16<S>(bi + g, n);
        __m512 sv[T];
        for (int t = 0; t < T; ++t) {
            const float* xs = x.sums(t0 + t);
            const __m512 xsv = kFull ? _mm512_loadu_ps(xs + g) : _mm512_maskz_loadu_ps(present, xs + g);
            // each group's own activation scale joins its weight scale
            sv[t] = _mm512_mul_ps(scales, _mm512_maskz_loadu_ps(present, x.groupScales(t0 + t) + g));
            bacc[t] = _mm512_fmadd_ps(biases, xsv, bacc[t]);
        }
        const int pairs = (n + 1) / 2;
        for (int q = 0; q < (kFull ? kBlockGroups / 2 : pairs); ++q) {
            const bool single = !kFull && 2 * q + 1 == n;
            const int p = g / 2 + q;
            // The hardware prefetcher alone leaves a single thread well short of the
            // memory's bandwidth: four lines ahead into L1, and the same place some rows
            // ahead (QuantMatrix::fetchAhead) as non-temporal, so that the lines are on their
            // way and, read once, pass the outer caches by. Asked for into L2 instead, the
            // tokens came slower (`ondrel-cli bench -p 0`, the two alternating every 16 tokens
            // in one run, on Zen 5; figures in bench/FIGURES.md); the AVX2 tables' rows gain
            // nothing from it.
            const uint8_t* pair = wr + kPairWeightBytes * p;
            _mm_prefetch(reinterpret_cast<const char*>(pair + kPrefetchAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + kPairWeightBytes * p), _MM_HINT_NTA);
            const __m512i b =
                single ? _mm512_maskz_loadu_epi8((1ull << kGroupBytes) - 1, pair) : _mm512_loadu_si512(pair);
            const __m512i lo = _mm512_and_si512(b, mask);
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(b, 4), mask);
            const __m512i lanes = _mm512_load_si512(kPairLanes[q]);
            for (int t = 0; t < T; ++t) {
                const PairActivations a(x.row(t0 + t) + QuantizedActivations::kPairBytes * p);
                acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(pairDot(lo, hi, a)), _mm512_permutexvar_ps(lanes, sv[t]),
                                         acc[t]);
            }
        }
    };
    int g = first;
    for (; g + kBlockGroups <= groups; g += kBlockGroups)
        block(g, std::integral_constant<int, 1>{});
    if (g < groups)
        block(g, groups - g);
    if (!out) {
        for (int t = 0; t < T; ++t)
            carried[t] = {acc[t], bacc[t]};
        return;
    }
    for (int t = 0; t < T; ++t)
        out[static_cast<std::size_t>(t0 + t) * ld + r] = _mm512_reduce_add_ps(_mm512_add_ps(acc[t], bacc[t]));
}

// Tokens at most this many at a time share a row's unpacked weights.
constexpr int kRowTokens = 4;

template <ScaleType S>
void matmulTyped(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    const std::size_t fetchAhead = w.fetchAhead();
    const int groups = w.groups();
    if (x.rows() == 1) {
        for (int r = rowBegin; r < rowEnd; ++r)
            vectorRows<S, 1>(w, x, 0, r, 0, groups, nullptr, out, ld, fetchAhead);
        return;
    }
    // Several tokens (a pass with drafts): the rows in blocks, their groups in spans, so
    // that a block's span of weights (kBlockBytes) and the tokens' activations for the span
    // (kActivationBytes) stay in L1 while up to kRowTokens tokens at a time meet them: the
    // weights come from memory once, and neither they nor the activations come from L2 again
    // and again (4 tokens of a product with 8,192 columns, whole rows at a time, took over
    // five times as long as one token; figures in bench/FIGURES.md). The sums carried between
    // spans keep each token's order of operations. Measure with:
    // build/bench/llm/core/llm_core_bench --benchmark_filter='/table:2/tokens:[1248]/'
    constexpr std::size_t kBlockBytes = 32 * 1024, kActivationBytes = 32 * 1024;
    constexpr std::size_t kGroupActivationBytes = 2 * QuantMatrix::kGroup;  // two digits a value
    const std::size_t together = static_cast<std::size_t>(std::min(kRowTokens, x.rows()));
    const int spanGroups = std::max(
        kBlockGroups, static_cast<int>(kActivationBytes / (together * kGroupActivationBytes)) / kBlockGroups * kBlockGroups);
    const int blockRows = static_cast<int>(
        std::clamp<std::size_t>(kBlockBytes / (std::min(spanGroups, groups) * kGroupBytes), 1, 64));
    thread_local std::vector<RowSums> sums;  // (rows of a block, tokens)
    sums.resize(static_cast<std::size_t>(blockRows) * x.rows());
    for (int r0 = rowBegin; r0 < rowEnd; r0 += blockRows) {
        const int r1 = std::min(rowEnd, r0 + blockRows);
        for (int g0 = 0; g0 < groups; g0 += spanGroups) {
            const int g1 = std::min(groups, g0 + spanGroups);
            float* o = g1 == groups ? out : nullptr;
            for (int t = 0; t < x.rows(); t += kRowTokens)
                for (int r = r0; r < r1; ++r) {
                    RowSums* carried = sums.data() + static_cast<std::size_t>(r - r0) * x.rows() + t;
                    switch (std::min(kRowTokens, x.rows() - t)) {
                    case 4: vectorRows<S, 4>(w, x, t, r, g0, g1, carried, o, ld, fetchAhead); break;
                    case 3: vectorRows<S, 3>(w, x, t, r, g0, g1, carried, o, ld, fetchAhead); break;
                    case 2: vectorRows<S, 2>(w, x, t, r, g0, g1, carried, o, ld, fetchAhead); break;
                    default: vectorRows<S, 1>(w, x, t, r, g0, g1, carried, o, ld, fetchAhead); break;
                    }
                }
        }
    }
}

}  // namespace

void matmulPairs(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    withScaleType(w, [&](auto s) { matmulTyped<decltype(s)::value>(w, x, rowBegin, rowEnd, out, ld); });
}

}  // namespace llm::avx512
