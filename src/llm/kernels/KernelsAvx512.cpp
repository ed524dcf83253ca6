// AVX-512 kernels with the VNNI int8 dot product (vpdpbusd: unsigned 4-bit weights times
// signed 8-bit activations, summed in groups of four into 32-bit lanes). Built with
// AVX-512 flags; used only when the CPU reports these features.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "llm/kernels/AttentionTilesBf16.h"
#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"

namespace llm {
namespace {

// Lanes [i, i + 16) of a vector of n values: all of them, or the last few.
inline __mmask16 headLanes(int i, int n)
{
    return n - i >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
}

// 16 scales or biases as floats; n < 16 loads only n.
template <ScaleType S>
inline __m512 loadHalf16(const uint16_t* p, int n)
{
    __m256i h = n >= 16 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                        : _mm256_maskz_loadu_epi16(static_cast<__mmask16>((1u << n) - 1), p);
    if constexpr (S == ScaleType::BF16)
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    else
        return _mm512_cvtph_ps(h);
}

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
        : even(_mm512_loadu_si512(p)), odd(_mm512_loadu_si512(p + 64)),
          evenLow(P == 2 ? _mm512_loadu_si512(p + 128) : even), oddLow(P == 2 ? _mm512_loadu_si512(p + 192) : odd)
    {
    }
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
        const int n = kFull ? 16 : static_cast<int>(count);
        const __m512 xsv = kFull ? _mm512_loadu_ps(xs + g)
                                 : _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), xs + g);
        __m512 sv[R];
        for (int r = 0; r < R; ++r) {
            sv[r] = loadHalf16<S>(sc[r] + g, n);
            bacc[r] = _mm512_fmadd_ps(loadHalf16<S>(bi[r] + g, n), xsv, bacc[r]);
        }
        const int pairs = (n + 1) / 2;
        for (int q = 0; q < (kFull ? 8 : pairs); ++q) {
            const bool single = !kFull && 2 * q + 1 == n;
            const int p = g / 2 + q;
            const __m512i lanes = _mm512_load_si512(kPairLanes[q]);
            const PairActivations<P> a(xr + 128 * P * p);
            for (int r = 0; r < R; ++r) {
                // The hardware prefetcher alone leaves a single thread well short of the
                // memory's bandwidth on these R short streams: four lines ahead in each row
                // into L1, and the same place in the next R rows into L2, so that a pass
                // starts on rows already on their way (measured: 8.4 -> 12.6 tokens/s on
                // one thread, 14.8 -> 16.1 on two, for the 3B shape).
                _mm_prefetch(reinterpret_cast<const char*>(wr[r] + 64 * p + 256), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(wr[r] + 64 * p + nextRows), _MM_HINT_T1);
                const __m512i b = single ? _mm512_maskz_loadu_epi8(0xffffffffull, wr[r] + 64 * p)
                                         : _mm512_loadu_si512(wr[r] + 64 * p);
                const __m512i lo = _mm512_and_si512(b, mask);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(b, 4), mask);
                acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(pairDot<P>(lo, hi, a)), _mm512_permutexvar_ps(lanes, sv[r]),
                                         acc[r]);
            }
        }
    };
    int g = 0;
    for (; g + 16 <= groups; g += 16)
        block(g, std::integral_constant<int, 1>{});
    if (g < groups)
        block(g, groups - g);
    const __m512 xscale = _mm512_set1_ps(x.scale(t));
    for (int r = 0; r < R; ++r)
        out[r0 + r] = _mm512_reduce_add_ps(_mm512_fmadd_ps(acc[r], xscale, bacc[r]));
}

// One block of 16 groups of one weight row, unpacked for the products with many tokens in
// the lane layout of QuantizedActivations: vector k < 8 holds in lane j the low nibbles of
// bytes 4k .. 4k + 3 of group j's weights, vector 8 + k their high nibbles; the groups'
// scales and biases are in the lanes of the same groups.
struct alignas(64) LaneBlock {
    __m512i values[16];
    __m512 scale;
    __m512 bias;
};

// The three steps of the transpose in unpackBlock, as _mm512_permutex2var_epi32 indices.
// Word w of group g starts in vector g / 2, lane 8 (g % 2) + w; each step pairs the vectors
// that differ in one bit of g and trades that bit for a bit of w (kept: the value of the
// traded bit of w, 0 or 1, that the output vector of the pair takes), until word w of group
// g is in vector w, lane g. Writing a lane's bits high to low:
// - step 1 trades g3 for w2: lanes (g3 g0 w1 w0) from lanes (g0 w2 w1 w0);
// - step 2 trades g2 for w1: lanes (g3 g2 g0 w0) from lanes (g3 g0 w1 w0);
// - step 3 trades g1 for w0: lanes (g3 g2 g1 g0) from lanes (g3 g2 g0 w0).
struct TransposeSteps {
    int32_t index[3][2][16];
};

constexpr TransposeSteps transposeSteps()
{
    TransposeSteps s{};
    for (int kept = 0; kept < 2; ++kept)
        for (int lane = 0; lane < 16; ++lane) {
            const int b3 = lane >> 3 & 1, b2 = lane >> 2 & 1, b1 = lane >> 1 & 1, b0 = lane & 1;
            s.index[0][kept][lane] = b3 << 4 | b2 << 3 | kept << 2 | b1 << 1 | b0;
            s.index[1][kept][lane] = b2 << 4 | b3 << 3 | b1 << 2 | kept << 1 | b0;
            s.index[2][kept][lane] = b1 << 4 | b3 << 3 | b2 << 2 | b0 << 1 | kept;
        }
    return s;
}

alignas(64) constexpr TransposeSteps kTranspose = transposeSteps();

// Block b of row r into `out`; the lanes of groups past the row's end are zero.
template <ScaleType S>
void unpackBlock(const QuantMatrix& w, int r, int b, LaneBlock& out)
{
    const int n = w.groups() - 16 * b < 16 ? w.groups() - 16 * b : 16;
    const uint32_t* groupWords = w.weights + static_cast<std::size_t>(r) * (w.cols / 8) + 128 * b;
    // v[i]: the 8 words of groups 2i and 2i + 1
    __m512i v[8];
    for (int i = 0; i < 8; ++i) {
        const __mmask16 present = static_cast<__mmask16>((2 * i < n ? 0x00ff : 0) | (2 * i + 1 < n ? 0xff00 : 0));
        v[i] = _mm512_maskz_loadu_epi32(present, groupWords + 16 * i);
    }
    for (int step = 0; step < 3; ++step) {
        const int bit = 4 >> step;  // the bit of the vector's index that pairs them
        const __m512i keep0 = _mm512_load_si512(kTranspose.index[step][0]);
        const __m512i keep1 = _mm512_load_si512(kTranspose.index[step][1]);
        for (int i = 0; i < 8; ++i)
            if (!(i & bit)) {
                const __m512i a = v[i], c = v[i | bit];
                v[i] = _mm512_permutex2var_epi32(a, keep0, c);
                v[i | bit] = _mm512_permutex2var_epi32(a, keep1, c);
            }
    }
    const __m512i mask = _mm512_set1_epi8(0x0f);
    for (int k = 0; k < 8; ++k) {
        out.values[k] = _mm512_and_si512(v[k], mask);
        out.values[8 + k] = _mm512_and_si512(_mm512_srli_epi16(v[k], 4), mask);
    }
    out.scale = loadHalf16<S>(w.rowScales(r) + 16 * b, n);
    out.bias = loadHalf16<S>(w.rowBiases(r) + 16 * b, n);
}

// Lane i of the result is the sum of the lanes of v[i].
inline __m512 sumEach(const __m512* v)
{
    __m512 s8[8], s4[4], s2[2];
    for (int j = 0; j < 8; ++j)
        s8[j] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * j], v[2 * j + 1]), _mm512_unpackhi_ps(v[2 * j], v[2 * j + 1]));
    for (int j = 0; j < 4; ++j) {
        const __m512d a = _mm512_castps_pd(s8[2 * j]), b = _mm512_castps_pd(s8[2 * j + 1]);
        s4[j] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
    }
    for (int j = 0; j < 2; ++j)
        s2[j] = _mm512_add_ps(_mm512_shuffle_f32x4(s4[2 * j], s4[2 * j + 1], 0x88),
                              _mm512_shuffle_f32x4(s4[2 * j], s4[2 * j + 1], 0xdd));
    return _mm512_add_ps(_mm512_shuffle_f32x4(s2[0], s2[1], 0x88), _mm512_shuffle_f32x4(s2[0], s2[1], 0xdd));
}

// Block b of R unpacked rows (r0 ..) times tokens t0 .. t0 + T - 1, written to out for
// the first block and added for the others.
// Each of the R x T products keeps its 16 groups in the 16 lanes of one integer
// accumulator through all 16 x P dot products of the block, then takes its scales and
// biases in one float multiply-add each.
template <int P, int R, int T>
void laneTile(const LaneBlock* u, const QuantizedActivations& x, int b, int r0, int t0, float* out, std::size_t ld)
{
    const int8_t* xr[T];
    for (int t = 0; t < T; ++t)
        xr[t] = x.row(t0 + t) + b * x.blockBytes();
    __m512i acc[R][T];
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            acc[r][t] = _mm512_setzero_si512();
    auto plane = [&](const LaneBlock* weights, std::size_t offset) {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
            __m512i a[T];
            for (int t = 0; t < T; ++t)
                a[t] = _mm512_load_si512(xr[t] + offset + 64 * k);
            for (int r = 0; r < R; ++r) {
                const __m512i wv = _mm512_load_si512(&weights[r].values[k]);
                for (int t = 0; t < T; ++t)
                    acc[r][t] = _mm512_dpbusd_epi32(acc[r][t], wv, a[t]);
            }
        }
    };
    plane(u, 0);
    if constexpr (P == 2) {
        for (int r = 0; r < R; ++r)
            for (int t = 0; t < T; ++t)
                acc[r][t] = _mm512_slli_epi32(acc[r][t], 8);
        // The same weights through a pointer the compiler cannot see through: otherwise it
        // keeps the first plane's weight vectors for the second, runs out of registers and
        // spills in the loop (half the speed, measured).
        const LaneBlock* again = u;
        asm("" : "+r"(again));
        plane(again, QuantizedActivations::kLanePlaneBytes);
    }
    // f[t * R + r] = lanes of scale * dot + bias * sum / xscale, so that their sum times
    // xscale is the block's part of the product
    const __mmask16 present = headLanes(16 * b, x.groups());
    __m512 f[16];
    for (int t = 0; t < T; ++t) {
        const __m512 sums = _mm512_mul_ps(_mm512_maskz_loadu_ps(present, x.sums(t0 + t) + 16 * b),
                                          _mm512_set1_ps(x.inverseScale(t0 + t)));
        for (int r = 0; r < R; ++r)
            f[t * R + r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[r][t]), u[r].scale, _mm512_mul_ps(u[r].bias, sums));
    }
    for (int i = R * T; i < 16; ++i)
        f[i] = _mm512_setzero_ps();
    alignas(64) float parts[16];
    _mm512_store_ps(parts, sumEach(f));
    for (int t = 0; t < T; ++t) {
        const float xs = x.scale(t0 + t);
        float* o = out + static_cast<std::size_t>(t0 + t) * ld + r0;
        if constexpr (R == 4)
            _mm_storeu_ps(o, _mm_fmadd_ps(_mm_load_ps(parts + 4 * t), _mm_set1_ps(xs),
                                          b == 0 ? _mm_setzero_ps() : _mm_loadu_ps(o)));
        else
            for (int r = 0; r < R; ++r)
                o[r] = parts[t * R + r] * xs + (b == 0 ? 0.0f : o[r]);
    }
}

// The tiles of the products with many tokens: 4 rows times 4 tokens, 16 accumulators (4 x 5
// and 4 x 6 measured slower).
constexpr int kTileRows = 4;
constexpr int kTileTokens = 4;

template <int P, int R>
void laneTiles(const LaneBlock* u, const QuantizedActivations& x, int b, int r0, int t0, int n, float* out,
               std::size_t ld)
{
    static_assert(kTileTokens == 4);
    switch (n) {
    case 4: laneTile<P, R, 4>(u, x, b, r0, t0, out, ld); break;
    case 3: laneTile<P, R, 3>(u, x, b, r0, t0, out, ld); break;
    case 2: laneTile<P, R, 2>(u, x, b, r0, t0, out, ld); break;
    case 1: laneTile<P, R, 1>(u, x, b, r0, t0, out, ld); break;
    default: break;
    }
}

// The product with activations in the lane layout, block by block of 16 groups:
// - 256 rows at a time have their block unpacked once for all the tokens (288 KB, in the
//   L2 cache), so each weight is unpacked once per call;
// - the tokens go in chunks of 128, whose block of activations (256 KB) stays in the L2
//   cache while each 16 of the rows (18 KB, in the L1 cache) meet all of them in tiles.
// Every group of rows reads all the activations again from the L3 cache, which the two
// cores share: on the full model with two threads, groups of 256 rows ran the prompt at
// 75-85 tokens/s where groups of 64 ran it at 69-81 (alternated, 5 and 6 runs; 192 and
// 512 about as fast as 256). On one core, 64 rows against 16: 140-145 against 111-122 G
// multiply-adds/s; chunks of 64 or 128 tokens alike, 256 slower.
template <ScaleType S, int P>
void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    constexpr int kRowGroup = 256, kTokenChunk = 128, kRowTile = 16, kPrefetchRows = 8;
    thread_local std::vector<LaneBlock> unpacked(kRowGroup);
    const int blocks = (w.groups() + 15) / 16;
    for (int r0 = rowBegin; r0 < rowEnd; r0 += kRowGroup) {
        const int r1 = r0 + kRowGroup < rowEnd ? r0 + kRowGroup : rowEnd;
        for (int b = 0; b < blocks; ++b) {
            for (int r = r0; r < r1; ++r) {
                // The hardware prefetcher does not follow this many rows' short runs: the
                // block of the row 8 ahead is asked for while this one is unpacked (the
                // unpacking went from 4.5% to 3% of a prompt's time).
                if (r + kPrefetchRows < rowEnd) {
                    const char* ahead = reinterpret_cast<const char*>(w.rowBytes(r + kPrefetchRows) + 512 * b);
                    for (int line = 0; line < 512; line += 64)
                        _mm_prefetch(ahead + line, _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(w.rowScales(r + kPrefetchRows) + 16 * b), _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(w.rowBiases(r + kPrefetchRows) + 16 * b), _MM_HINT_T0);
                }
                unpackBlock<S>(w, r, b, unpacked[r - r0]);
            }
            for (int c0 = 0; c0 < x.rows(); c0 += kTokenChunk) {
                const int c1 = c0 + kTokenChunk < x.rows() ? c0 + kTokenChunk : x.rows();
                for (int s0 = r0; s0 < r1; s0 += kRowTile) {
                    const int s1 = s0 + kRowTile < r1 ? s0 + kRowTile : r1;
                    const int full = s0 + (s1 - s0) / kTileRows * kTileRows;
                    for (int t = c0; t < c1; t += kTileTokens) {
                        const int n = c1 - t < kTileTokens ? c1 - t : kTileTokens;
                        for (int r = s0; r < full; r += kTileRows)
                            laneTiles<P, kTileRows>(&unpacked[r - r0], x, b, r, t, n, out, ld);
                        for (int r = full; r < s1; ++r)
                            laneTiles<P, 1>(&unpacked[r - r0], x, b, r, t, n, out, ld);
                    }
                }
            }
        }
    }
}

template <ScaleType S, int P>
void matmulTyped(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    if (x.layout() == ActivationLayout::Lanes)
        return matmulLanes<S, P>(w, x, rowBegin, rowEnd, out, ld);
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

void matmul(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
            std::size_t ld)
{
    const bool bf16 = w.scaleType == ScaleType::BF16;
    if (x.planes() == 2)
        (bf16 ? matmulTyped<ScaleType::BF16, 2> : matmulTyped<ScaleType::F16, 2>)(w, x, rowBegin, rowEnd, out, ld);
    else
        (bf16 ? matmulTyped<ScaleType::BF16, 1> : matmulTyped<ScaleType::F16, 1>)(w, x, rowBegin, rowEnd, out, ld);
}

// H query heads against 16 keys at a time: each row of the transposed keys is converted
// from half precision once for all the heads, and the query values are broadcast from
// memory, so no horizontal sums are needed.
template <int H>
void scoresHeads(const float* q, int hd, const uint16_t* keys, std::size_t keyStride, int count, float scale,
                 float* out, std::size_t outStride)
{
    const __m512 s = _mm512_set1_ps(scale);
    for (int j = 0; j < count; j += 16) {
        const __mmask16 m = headLanes(j, count);
        __m512 acc[H];
        for (int h = 0; h < H; ++h)
            acc[h] = _mm512_setzero_ps();
        const uint16_t* k = keys + j;
        for (int i = 0; i < hd; ++i, k += keyStride) {
            const __m512 kv = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, k));
            for (int h = 0; h < H; ++h)
                acc[h] = _mm512_fmadd_ps(_mm512_set1_ps(q[h * hd + i]), kv, acc[h]);
        }
        for (int h = 0; h < H; ++h)
            _mm512_mask_storeu_ps(out + h * outStride + j, m, _mm512_mul_ps(acc[h], s));
    }
}

// H heads' weighted sums of the values, 64 lanes of the head at a time in registers.
template <int H>
void mixHeads(const float* weights, std::size_t weightStride, int hd, const uint16_t* values, int count, float* out)
{
    constexpr int kChunks = 4;
    for (int i0 = 0; i0 < hd; i0 += 16 * kChunks) {
        __mmask16 m[kChunks];
        for (int c = 0; c < kChunks; ++c)
            m[c] = i0 + 16 * c < hd ? headLanes(i0 + 16 * c, hd) : static_cast<__mmask16>(0);
        __m512 acc[H][kChunks];
        for (int h = 0; h < H; ++h)
            for (int c = 0; c < kChunks; ++c)
                acc[h][c] = _mm512_maskz_loadu_ps(m[c], out + h * hd + i0 + 16 * c);
        for (int j = 0; j < count; ++j) {
            const uint16_t* v = values + static_cast<std::size_t>(j) * hd + i0;
            __m512 vv[kChunks];
            for (int c = 0; c < kChunks; ++c)
                vv[c] = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m[c], v + 16 * c));
            for (int h = 0; h < H; ++h) {
                const __m512 a = _mm512_set1_ps(weights[h * weightStride + j]);
                for (int c = 0; c < kChunks; ++c)
                    acc[h][c] = _mm512_fmadd_ps(a, vv[c], acc[h][c]);
            }
        }
        for (int h = 0; h < H; ++h)
            for (int c = 0; c < kChunks; ++c)
                _mm512_mask_storeu_ps(out + h * hd + i0 + 16 * c, m[c], acc[h][c]);
    }
}

void scoresF16(const float* q, int heads, int hd, const uint16_t* keys, std::size_t keyStride, int count, float scale,
               float* out, std::size_t outStride)
{
    for (int h = 0; h < heads; h += 4) {
        const float* qh = q + h * hd;
        float* oh = out + h * outStride;
        switch (heads - h < 4 ? heads - h : 4) {
        case 1: scoresHeads<1>(qh, hd, keys, keyStride, count, scale, oh, outStride); break;
        case 2: scoresHeads<2>(qh, hd, keys, keyStride, count, scale, oh, outStride); break;
        case 3: scoresHeads<3>(qh, hd, keys, keyStride, count, scale, oh, outStride); break;
        default: scoresHeads<4>(qh, hd, keys, keyStride, count, scale, oh, outStride); break;
        }
    }
}

void mixF16(const float* weights, std::size_t weightStride, int heads, int hd, const uint16_t* values, int count,
            float* out)
{
    for (int h = 0; h < heads; h += 4) {
        const float* wh = weights + h * weightStride;
        float* oh = out + h * hd;
        switch (heads - h < 4 ? heads - h : 4) {
        case 1: mixHeads<1>(wh, weightStride, hd, values, count, oh); break;
        case 2: mixHeads<2>(wh, weightStride, hd, values, count, oh); break;
        case 3: mixHeads<3>(wh, weightStride, hd, values, count, oh); break;
        default: mixHeads<4>(wh, weightStride, hd, values, count, oh); break;
        }
    }
}

// e^x to within a few units in the last place of a float: x = k ln 2 + r with |r| <= ln 2 / 2
// (ln 2 in two parts, so that k ln 2 is exact), e^r by its Taylor polynomial of degree 7
// (remainder below 1e-8 relative), then scaled by 2^k. Arguments are clamped to the range
// where e^x is a finite float.
inline __m512 expPs(__m512 x)
{
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-103.0f)), _mm512_set1_ps(88.7f));
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693145751953125f), x);
    r = _mm512_fnmadd_ps(k, _mm512_set1_ps(1.42860682030941723212e-6f), r);
    __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, k);
}

void softmax(float* x, int n)
{
    __m512 top = _mm512_set1_ps(-INFINITY);
    for (int i = 0; i < n; i += 16)
        top = _mm512_max_ps(top, _mm512_mask_loadu_ps(top, headLanes(i, n), x + i));
    const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(top));
    __m512 sum = _mm512_setzero_ps();
    for (int i = 0; i < n; i += 16) {
        const __mmask16 lanes = headLanes(i, n);
        const __m512 e = _mm512_maskz_mov_ps(lanes, expPs(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, x + i), m)));
        _mm512_mask_storeu_ps(x + i, lanes, e);
        sum = _mm512_add_ps(sum, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
    for (int i = 0; i < n; i += 16) {
        const __mmask16 lanes = headLanes(i, n);
        _mm512_mask_storeu_ps(x + i, lanes, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, x + i), inv));
    }
}

void swiglu(float* gate, const float* up, std::size_t n)
{
    for (std::size_t i = 0; i < n; i += 16) {
        const __mmask16 lanes = headLanes(0, static_cast<int>(n - i < 16 ? n - i : 16));
        const __m512 g = _mm512_maskz_loadu_ps(lanes, gate + i);
        const __m512 silu = _mm512_div_ps(g, _mm512_add_ps(_mm512_set1_ps(1.0f), expPs(_mm512_sub_ps(_mm512_setzero_ps(), g))));
        _mm512_mask_storeu_ps(gate + i, lanes, _mm512_mul_ps(silu, _mm512_maskz_loadu_ps(lanes, up + i)));
    }
}

// The even-indexed (0, 2, .., 30) and odd-indexed 32-bit lanes of two vectors, for
// _mm512_permutex2var_epi32: the split of 32 values into the two nibbles' halves.
alignas(64) constexpr int32_t kEvenLanes[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
alignas(64) constexpr int32_t kOddLanes[16] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31};

// The same digits as the portable quantiser (rounding to nearest even in both), 32 values
// at a time; only the groups' sums may differ in their last bits (another order of adds).
float quantizeRow(const float* x, int cols, int planes, ActivationLayout layout, int8_t* out, float* sums)
{
    const int groups = cols / QuantizedActivations::kGroup;
    __m512 amax = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const float* v = x + g * QuantizedActivations::kGroup;
        __m512 s = _mm512_setzero_ps();
        for (int i = 0; i < QuantizedActivations::kGroup; i += 16) {
            const __m512 a = _mm512_loadu_ps(v + i);
            amax = _mm512_max_ps(amax, _mm512_abs_ps(a));
            s = _mm512_add_ps(s, a);
        }
        sums[g] = _mm512_reduce_add_ps(s);
    }
    const float m = _mm512_reduce_max_ps(amax);
    const __m512 inv = _mm512_set1_ps(m > 0.0f ? 1.0f / (m / 127.0f) : 0.0f);
    const __m512i evenLanes = _mm512_load_si512(kEvenLanes);
    const __m512i oddLanes = _mm512_load_si512(kOddLanes);
    const __m512 k256 = _mm512_set1_ps(256.0f);
    const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
    // 32-bit word k of [even values | odd values] goes to lane j of vector k of its block
    const __m512i laneWords = _mm512_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240);
    for (int g = 0; g < groups; ++g) {
        // one group's digits as in the pair layout: per plane the even values at 0, the odd at 64
        alignas(64) int8_t digits[2][128];
        for (int h = 0; h < 2; ++h) {  // values 32h .. 32h + 31 of the group
            const float* v = x + g * QuantizedActivations::kGroup + 32 * h;
            const __m512 ua = _mm512_mul_ps(_mm512_loadu_ps(v), inv);
            const __m512 ub = _mm512_mul_ps(_mm512_loadu_ps(v + 16), inv);
            const __m512i qa = _mm512_cvtps_epi32(ua);
            const __m512i qb = _mm512_cvtps_epi32(ub);
            auto store = [&](int8_t* at, __m512i a, __m512i b) {
                _mm_store_si128(reinterpret_cast<__m128i*>(at + 16 * h),
                                _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, evenLanes, b)));
                _mm_store_si128(reinterpret_cast<__m128i*>(at + QuantizedActivations::kOddOffset + 16 * h),
                                _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, oddLanes, b)));
            };
            store(digits[0], qa, qb);
            if (planes == 2) {
                auto low = [&](__m512 u, __m512i q) {
                    const __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_sub_ps(u, _mm512_cvtepi32_ps(q)), k256));
                    return _mm512_min_epi32(_mm512_max_epi32(r, lo), hi);
                };
                store(digits[1], low(ua, qa), low(ub, qb));
            }
        }
        for (int p = 0; p < planes; ++p) {
            const __m256i even = _mm256_load_si256(reinterpret_cast<const __m256i*>(digits[p]));
            const __m256i odd = _mm256_load_si256(reinterpret_cast<const __m256i*>(digits[p] + QuantizedActivations::kOddOffset));
            int8_t* at = out + QuantizedActivations::digitOffset(layout, planes, g * QuantizedActivations::kGroup, p);
            if (layout == ActivationLayout::Pairs) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), even);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + QuantizedActivations::kOddOffset), odd);
            } else {
                _mm512_i32scatter_epi32(at, laneWords, _mm512_inserti64x4(_mm512_castsi256_si512(even), odd, 1), 4);
            }
        }
    }
    return m;
}

void toF16(const float* in, uint16_t* out, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm512_cvtps_ph(_mm512_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i)
        out[i] = floatToF16(in[i]);
}

// The prompt's attention in bfloat16 tiles where the CPU has the instructions, else by spans.
void attention(const AttentionArgs& a)
{
    static const bool bf16 = __builtin_cpu_supports("avx512bf16");
    if (bf16 && attentionTilesFit(a))
        attentionTilesBf16(a, softmax);
    else
        attentionBySpans(*avx512Kernels(), a);
}

const KernelTable kTable{"avx512-vnni", matmul, ActivationLayout::Lanes, scoresF16, mixF16, attention, softmax, swiglu, quantizeRow, toF16};

}  // namespace

const KernelTable* avx512Kernels()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma"))
        return &kTable;
    return nullptr;
}

}  // namespace llm
