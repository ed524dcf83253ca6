// The AVX-512 product for one token (and the few-token steps that use the pair layout):
// VNNI int8 dot products (vpdpbusd: unsigned 4-bit weights times signed 8-bit activations,
// summed in groups of four into 32-bit lanes), streaming the weights from memory once.
// Measure with: build/bench/llm/core/llm_core_bench --benchmark_filter='/table:2/tokens:1/'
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
// odd values' digits, and with two planes their low digits.
template <int P>
struct PairActivations {
    explicit PairActivations(const int8_t* p)
        : even(_mm512_loadu_si512(p))
        , odd(_mm512_loadu_si512(p + QuantizedActivations::kOddOffset))
        , evenLow(P == 2 ? _mm512_loadu_si512(p + QuantizedActivations::kLowOffset) : even)
        , oddLow(P == 2 ? _mm512_loadu_si512(p + QuantizedActivations::kLowOffset + QuantizedActivations::kOddOffset)
                        : odd)
    { }
    __m512i even, odd, evenLow, oddLow;
};

// One weight row's pair of groups (low nibbles = even values, high nibbles = odd ones)
// times the activations, in 32-bit lanes: lanes 0-7 the first group, 8-15 the second; with
// two planes the high digit's sum times 256 plus the low digit's.
template <int P>
inline __m512i pairDot(__m512i lo, __m512i hi, const PairActivations<P>& a)
{
    __m512i i = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, a.even);
    i = _mm512_dpbusd_epi32(i, hi, a.odd);
    if constexpr (P == 2) {
        i = _mm512_slli_epi32(i, 8);
        i = _mm512_dpbusd_epi32(i, lo, a.evenLow);
        i = _mm512_dpbusd_epi32(i, hi, a.oddLow);
    }
    return i;
}

// Rows r0 .. r0 + R - 1 times token t of activations in the pair layout, streaming the
// weights from memory: the product for one token.
template <ScaleType S, int P, int R>
void vectorRows(const QuantMatrix& w, const QuantizedActivations& x, int t, int r0, float* out)
{
    const int groups = w.groups();
    const __m512i mask = _mm512_set1_epi8(0x0f);
    // the L1 prefetch runs this far ahead of the pair being read in each row
    constexpr std::size_t kPrefetchAhead = 4 * kCacheLine;
    const std::size_t pairActivationBytes = P * QuantizedActivations::kPairPlaneBytes;

    const QuantRows<R> rows(w, r0);
    const auto& wr = rows.bytes;
    const auto& sc = rows.scales;
    const auto& bi = rows.biases;
    const int8_t* xr = x.row(t);
    const float* xs = x.sums(t);
    const std::size_t nextRows = static_cast<std::size_t>(R) * (w.cols / 2);  // bytes of R rows

    __m512 acc[R], bacc[R];
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm512_setzero_ps();
        bacc[r] = _mm512_setzero_ps();
    }

    // the groups g .. g + n - 1 (n <= 16, g even)
    auto block = [&](int g, auto count) {
        constexpr bool kFull = !std::is_same_v<decltype(count), int>;
        const int n = kFull ? kBlockGroups : static_cast<int>(count);
        const __m512 xsv =
            kFull ? _mm512_loadu_ps(xs + g) : _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), xs + g);
        // with one plane, each group's own activation scale joins its weight scale
        const __m512 xgs = P == 2 ? _mm512_setzero_ps()
                                  : _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), x.groupScales(t) + g);
        __m512 sv[R];
        for (int r = 0; r < R; ++r) {
            sv[r] = P == 2 ? loadHalf16<S>(sc[r] + g, n) : _mm512_mul_ps(loadHalf16<S>(sc[r] + g, n), xgs);
            bacc[r] = _mm512_fmadd_ps(loadHalf16<S>(bi[r] + g, n), xsv, bacc[r]);
        }
        const int pairs = (n + 1) / 2;
        for (int q = 0; q < (kFull ? kBlockGroups / 2 : pairs); ++q) {
            const bool single = !kFull && 2 * q + 1 == n;
            const int p = g / 2 + q;
            const __m512i lanes = _mm512_load_si512(kPairLanes[q]);
            const PairActivations<P> a(xr + pairActivationBytes * p);
            for (int r = 0; r < R; ++r) {
                // The hardware prefetcher alone leaves a single thread well short of the
                // memory's bandwidth on these R short streams: four lines ahead in each row
                // into L1, and the same place in the next R rows into L2, so that a pass
                // starts on rows already on their way (compare with `ondrel-cli bench -t 1
                // -p 16 -n 128` and the decode benchmark named at the top of this file).
                const uint8_t* pair = wr[r] + kPairWeightBytes * p;
                _mm_prefetch(reinterpret_cast<const char*>(pair + kPrefetchAhead), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(pair + nextRows), _MM_HINT_T1);
                const __m512i b =
                    single ? _mm512_maskz_loadu_epi8((1ull << kGroupBytes) - 1, pair) : _mm512_loadu_si512(pair);
                const __m512i lo = _mm512_and_si512(b, mask);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(b, 4), mask);
                acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(pairDot<P>(lo, hi, a)), _mm512_permutexvar_ps(lanes, sv[r]),
                                         acc[r]);
            }
        }
    };
    int g = 0;
    for (; g + kBlockGroups <= groups; g += kBlockGroups)
        block(g, std::integral_constant<int, 1>{});
    if (g < groups)
        block(g, groups - g);
    const __m512 xscale = _mm512_set1_ps(P == 2 ? x.scale(t) : 1.0f);
    for (int r = 0; r < R; ++r)
        out[r0 + r] = _mm512_reduce_add_ps(_mm512_fmadd_ps(acc[r], xscale, bacc[r]));
}

template <ScaleType S, int P>
void matmulTyped(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    for (int t = 0; t < x.rows(); ++t) {
        float* o = out + static_cast<std::size_t>(t) * ld;
        int r = rowBegin;
        for (; r + 8 <= rowEnd; r += 8)
            vectorRows<S, P, 8>(w, x, t, r, o);
        for (; r + 4 <= rowEnd; r += 4)
            vectorRows<S, P, 4>(w, x, t, r, o);
        for (; r < rowEnd; ++r)
            vectorRows<S, P, 1>(w, x, t, r, o);
    }
}

}  // namespace

void matmulPairs(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    withScaleTypeAndPlanes(w, x, [&](auto s, auto p) {
        matmulTyped<decltype(s)::value, decltype(p)::value>(w, x, rowBegin, rowEnd, out, ld);
    });
}

}  // namespace llm::avx512
