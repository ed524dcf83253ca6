// AVX-512 kernels with the VNNI int8 dot product (vpdpbusd: unsigned 4-bit weights times
// signed 8-bit activations, summed in groups of four into 32-bit lanes). Built with
// AVX-512 flags; used only when the CPU reports these features.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"

namespace llm {
namespace {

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

// The tiles of the products with many tokens: 4 rows times 4 tokens (measured best of
// 4x4, 4x6, 4x8 and 8x4).
constexpr int kTileTokens = 4;
constexpr int kTileRows = 4;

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

// One pair of groups of one weight row, unpacked for the products with many tokens: the
// 64 low nibbles (the even values of both groups) and the 64 high nibbles (the odd ones)
// as bytes, and the two groups' scales in the lanes of the pair's accumulator (0-7 the
// first group, 8-15 the second).
struct alignas(64) UnpackedPair {
    __m512i lo;
    __m512i hi;
    __m512 scale;
};

// Unpacks rows r0 .. r0 + R - 1 into out[p * R + r], pair by pair: done once per block of
// tokens, so that the tiles' inner loop is only the dot products.
template <ScaleType S, int R>
void unpackRows(const QuantMatrix& w, int r0, UnpackedPair* out)
{
    const int groups = w.groups();
    const __m512i mask = _mm512_set1_epi8(0x0f);
    const QuantRows<R> rows(w, r0);
    for (int r = 0; r < R; ++r) {
        for (int g = 0; g < groups; g += 16) {
            const int n = groups - g < 16 ? groups - g : 16;
            const __m512 sv = loadHalf16<S>(rows.scales[r] + g, n);
            for (int q = 0; 2 * q < n; ++q) {
                const int p = g / 2 + q;
                const __m512i b = 2 * q + 1 == n ? _mm512_maskz_loadu_epi8(0xffffffffull, rows.bytes[r] + 64 * p)
                                                 : _mm512_loadu_si512(rows.bytes[r] + 64 * p);
                UnpackedPair& u = out[p * R + r];
                u.lo = _mm512_and_si512(b, mask);
                u.hi = _mm512_and_si512(_mm512_srli_epi16(b, 4), mask);
                u.scale = _mm512_permutexvar_ps(_mm512_load_si512(kPairLanes[q]), sv);
            }
        }
    }
}

// A tile of R unpacked weight rows times T tokens, over all pairs of groups, matching the
// pair layout of QuantizedActivations.
template <ScaleType S, int P, int R, int T>
void tile(const QuantMatrix& w, const UnpackedPair* unpacked, const QuantizedActivations& x, int r0, int t0,
          float* out, std::size_t ld)
{
    const int groups = w.groups();
    const int pairs = (groups + 1) / 2;
    const int8_t* xr[T];
    for (int t = 0; t < T; ++t)
        xr[t] = x.row(t0 + t);

    __m512 acc[R][T];
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            acc[r][t] = _mm512_setzero_ps();

    for (int p = 0; p < pairs; ++p) {
        const UnpackedPair* u = unpacked + p * R;
        for (int t = 0; t < T; ++t) {
            const PairActivations<P> a(xr[t] + 128 * P * p);
            for (int r = 0; r < R; ++r)
                acc[r][t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(pairDot<P>(u[r].lo, u[r].hi, a)), u[r].scale, acc[r][t]);
        }
    }

    // the bias part: sum over groups of bias * (sum of the activations of the group), each
    // row's biases converted once for all the tokens
    const QuantRows<R> rows(w, r0);
    __m512 bacc[R][T];
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            bacc[r][t] = _mm512_setzero_ps();
    for (int h = 0; h < groups; h += 16) {
        const int n = groups - h < 16 ? groups - h : 16;
        const __mmask16 m = static_cast<__mmask16>((1u << n) - 1);
        for (int r = 0; r < R; ++r) {
            const __m512 bv = loadHalf16<S>(rows.biases[r] + h, n);
            for (int t = 0; t < T; ++t)
                bacc[r][t] = _mm512_fmadd_ps(bv, _mm512_maskz_loadu_ps(m, x.sums(t0 + t) + h), bacc[r][t]);
        }
    }
    for (int t = 0; t < T; ++t) {
        const __m512 xscale = _mm512_set1_ps(x.scale(t0 + t));
        for (int r = 0; r < R; ++r)
            out[static_cast<std::size_t>(t0 + t) * ld + r0 + r] =
                _mm512_reduce_add_ps(_mm512_fmadd_ps(acc[r][t], xscale, bacc[r][t]));
    }
}

template <ScaleType S, int P, int R>
void vectorRows(const QuantMatrix& w, const QuantizedActivations& x, int r0, float* out)
{
    const int groups = w.groups();
    const __m512i mask = _mm512_set1_epi8(0x0f);

    const QuantRows<R> rows(w, r0);
    const auto& wr = rows.bytes;
    const auto& sc = rows.scales;
    const auto& bi = rows.biases;
    const int8_t* xr = x.row(0);
    const float* xs = x.sums(0);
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
    const __m512 xscale = _mm512_set1_ps(x.scale(0));
    for (int r = 0; r < R; ++r)
        out[r0 + r] = _mm512_reduce_add_ps(_mm512_fmadd_ps(acc[r], xscale, bacc[r]));
}

// R unpacked rows times tokens t0 .. t0 + n - 1 (n <= kTileTokens).
template <ScaleType S, int P, int R>
void tiles(const QuantMatrix& w, const UnpackedPair* unpacked, const QuantizedActivations& x, int r0, int t0, int n,
           float* out, std::size_t ld)
{
    static_assert(kTileTokens == 4);
    switch (n) {
    case 4: tile<S, P, R, 4>(w, unpacked, x, r0, t0, out, ld); break;
    case 3: tile<S, P, R, 3>(w, unpacked, x, r0, t0, out, ld); break;
    case 2: tile<S, P, R, 2>(w, unpacked, x, r0, t0, out, ld); break;
    case 1: tile<S, P, R, 1>(w, unpacked, x, r0, t0, out, ld); break;
    default: break;
    }
}

template <ScaleType S, int P>
void matmulTyped(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    if (x.rows() == 1) {
        int r = rowBegin;
        for (; r + 8 <= rowEnd; r += 8)
            vectorRows<S, P, 8>(w, x, r, out);
        for (; r + 4 <= rowEnd; r += 4)
            vectorRows<S, P, 4>(w, x, r, out);
        for (; r < rowEnd; ++r)
            vectorRows<S, P, 1>(w, x, r, out);
        return;
    }
    // Rows in groups unpacked once for all the tokens, so the weights come from memory once
    // per step. Each tile of tokens then meets every row of the group while its activations
    // are in the L1 cache; the group's unpacked rows stay in the L2 cache.
    constexpr int kRowGroup = 16;
    const int pairs = (w.groups() + 1) / 2;
    thread_local std::vector<UnpackedPair> unpacked;  // per thread, grown once to the widest matrix
    if (unpacked.size() < static_cast<std::size_t>(pairs) * kRowGroup)
        unpacked.resize(static_cast<std::size_t>(pairs) * kRowGroup);
    for (int r0 = rowBegin; r0 < rowEnd; r0 += kRowGroup) {
        const int r1 = r0 + kRowGroup < rowEnd ? r0 + kRowGroup : rowEnd;
        const int quads = (r1 - r0) / kTileRows;
        for (int q = 0; q < quads; ++q)
            unpackRows<S, kTileRows>(w, r0 + kTileRows * q, unpacked.data() + static_cast<std::size_t>(q) * kTileRows * pairs);
        for (int r = r0 + kTileRows * quads; r < r1; ++r)
            unpackRows<S, 1>(w, r, unpacked.data() + static_cast<std::size_t>(r - r0) * pairs);
        for (int t = 0; t < x.rows(); t += kTileTokens) {
            const int n = x.rows() - t < kTileTokens ? x.rows() - t : kTileTokens;
            for (int q = 0; q < quads; ++q)
                tiles<S, P, kTileRows>(w, unpacked.data() + static_cast<std::size_t>(q) * kTileRows * pairs, x,
                                       r0 + kTileRows * q, t, n, out, ld);
            for (int r = r0 + kTileRows * quads; r < r1; ++r)
                tiles<S, P, 1>(w, unpacked.data() + static_cast<std::size_t>(r - r0) * pairs, x, r, t, n, out, ld);
        }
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

// Lanes [i, i + 16) of a head vector of n values: all of them, or the last few.
inline __mmask16 headLanes(int i, int n)
{
    return n - i >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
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
float quantizeRow(const float* x, int cols, int planes, std::size_t pairBytes, int8_t* out, float* sums)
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
    auto store = [&](int8_t* at, __m512i a, __m512i b) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, evenLanes, b)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + QuantizedActivations::kOddOffset),
                         _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, oddLanes, b)));
    };
    for (int g = 0; g < groups; ++g) {
        int8_t* even = out + QuantizedActivations::evenOffset(g, pairBytes);
        for (int h = 0; h < 2; ++h) {  // values 32h .. 32h + 31 of the group
            const float* v = x + g * QuantizedActivations::kGroup + 32 * h;
            const __m512 ua = _mm512_mul_ps(_mm512_loadu_ps(v), inv);
            const __m512 ub = _mm512_mul_ps(_mm512_loadu_ps(v + 16), inv);
            const __m512i qa = _mm512_cvtps_epi32(ua);
            const __m512i qb = _mm512_cvtps_epi32(ub);
            store(even + 16 * h, qa, qb);
            if (planes == 2) {
                auto low = [&](__m512 u, __m512i q) {
                    const __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_sub_ps(u, _mm512_cvtepi32_ps(q)), k256));
                    return _mm512_min_epi32(_mm512_max_epi32(r, lo), hi);
                };
                store(even + QuantizedActivations::kLowOffset + 16 * h, low(ua, qa), low(ub, qb));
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

const KernelTable kTable{"avx512-vnni", matmul, scoresF16, mixF16, softmax, swiglu, quantizeRow, toF16};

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
