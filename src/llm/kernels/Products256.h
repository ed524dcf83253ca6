#pragma once

// The int8 products with 4-bit weights on 256-bit vectors, for the AVX2 tables:
// - matmulPairs (vectorRow for each row and token): activations in the pair layout (a
//   generated token), streaming each row from memory;
// - matmulLanes: many tokens (a prompt step), activations in the lane layout. Each block of 16
//   groups of a weight row is unpacked once into that layout and meets the tokens'
//   activations in register tiles; a 32-bit lane keeps one group's sum through the block, so
//   the scales are applied once a block, eight groups to a multiply-add, instead of once a group.
// `Dot` makes the integer sums of unsigned bytes of weights times signed bytes of activations:
// - a run of up to kRun steps: begin(acc), then step(run, w, a) adds the products of w and a,
//   and end(acc, run) gives acc plus, in each 32-bit lane, the four products of that lane of
//   every step; kUnroll says whether the compiler may unroll a run's steps;
// - pair(lo, even, hi, odd) gives in 32-bit lanes those of lo and even plus those of hi and odd.
// MaddDot below does it with vpmaddubsw and vpmaddwd (AVX2), VnniDot with vpdpbusd (AVX-VNNI,
// KernelsAvx2VnniMatrix.cpp). The sums are exact either way, so both give the same bits:
// vpmaddubsw's 16-bit lanes hold at most 2 * 15 * 127 = 3,810, and a run of 8 at most 30,480.
// Included only by files compiled with AVX2 flags; everything here is local to each of them.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "llm/kernels/KernelTable.h"
#include "llm/kernels/KernelsAvx2.h"
#include "llm/kernels/LaneBlocks.h"
#include "llm/kernels/TypedProduct.h"

namespace llm {
namespace {

// A run sums vpmaddubsw's pairs in 16-bit lanes and widens them once at its end, instead of
// widening every step with vpmaddwd. Its steps stay a loop: unrolled, the compiler moves the
// steps' products ahead and spills them, slower than widening every step (a prompt on 2
// threads, `ONDREL_KERNELS=avx2 ondrel-cli bench -t 2 -p 512 -n 0`; figures in
// bench/FIGURES.md).
struct MaddDot {
    static constexpr int kRun = 8;
    static constexpr bool kUnroll = false;
    static __m256i begin(__m256i) { return _mm256_setzero_si256(); }
    static __m256i step(__m256i run, __m256i w, __m256i a) { return _mm256_add_epi16(run, _mm256_maddubs_epi16(w, a)); }
    static __m256i end(__m256i acc, __m256i run)
    {
        return _mm256_add_epi32(acc, _mm256_madd_epi16(run, _mm256_set1_epi16(1)));
    }
    static __m256i pair(__m256i lo, __m256i even, __m256i hi, __m256i odd)
    {
        return _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo, even), _mm256_maddubs_epi16(hi, odd)),
                                 _mm256_set1_epi16(1));
    }
};

constexpr int kBlockGroups = QuantizedActivations::kBlockGroups;
constexpr int kHalfGroups = kBlockGroups / 2;  // the groups of one 32-bit lane vector
constexpr std::size_t kGroupWords = QuantMatrix::kGroup / 8;  // one group's weights, in 32-bit words
constexpr std::size_t kBlockWeightWords = kBlockGroups * kGroupWords;
constexpr std::size_t kLaneVectorBytes = 64;  // one vector of the lane layout: 16 groups

// One block of 16 groups of one weight row in the lane layout of QuantizedActivations, cut
// into halves of 8 groups: values[k][h] holds in lane j the low nibbles (k < 8) or the high
// nibbles (k >= 8) of bytes 4 (k % 8) .. 4 (k % 8) + 3 of group 8h + j's weights; the
// groups' scales and biases are in the lanes of the same groups.
struct alignas(32) LaneBlock256 {
    __m256i values[16][2];
    __m256 scale[2];
    __m256 bias[2];
};

// 8 scales or biases as floats (zeros past n).
template <ScaleType S>
inline __m256 loadHalf8(const uint16_t* p, int n)
{
    __m128i v;
    if (n >= 8) {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
        uint16_t h[8] = {};
        std::memcpy(h, p, sizeof(uint16_t) * static_cast<std::size_t>(n));
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
    }
    if constexpr (S == ScaleType::BF16)
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
    else
        return _mm256_cvtph_ps(v);
}

inline float hsum(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Block b of row r into `out`; the lanes of groups past the row's end are zero. Each half is
// an 8 x 8 transpose of 32-bit words: word w of group j goes to vector w, lane j.
template <ScaleType S>
void unpackBlock(const QuantMatrix& w, int r, int b, LaneBlock256& out)
{
    const int n = w.groups() - kBlockGroups * b < kBlockGroups ? w.groups() - kBlockGroups * b : kBlockGroups;
    const uint32_t* groupWords = w.rowWords(r) + kBlockWeightWords * b;
    const __m256i mask = _mm256_set1_epi8(0x0f);
    for (int h = 0; h < 2; ++h) {
        __m256i v[8];
        for (int j = 0; j < 8; ++j) {
            const int g = kHalfGroups * h + j;
            v[j] = g < n ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groupWords + kGroupWords * g))
                         : _mm256_setzero_si256();
        }
        __m256i t[8], u[8];
        for (int j = 0; j < 8; j += 2) {
            t[j] = _mm256_unpacklo_epi32(v[j], v[j + 1]);
            t[j + 1] = _mm256_unpackhi_epi32(v[j], v[j + 1]);
        }
        for (int j = 0; j < 8; j += 4) {
            u[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);
            u[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);
            u[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);
            u[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);
        }
        for (int k = 0; k < 4; ++k) {
            const __m256i low = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);  // word k
            const __m256i high = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);  // word k + 4
            out.values[k][h] = _mm256_and_si256(low, mask);
            out.values[8 + k][h] = _mm256_and_si256(_mm256_srli_epi16(low, 4), mask);
            out.values[4 + k][h] = _mm256_and_si256(high, mask);
            out.values[12 + k][h] = _mm256_and_si256(_mm256_srli_epi16(high, 4), mask);
        }
        const int first = kBlockGroups * b + kHalfGroups * h;
        const int count = n - kHalfGroups * h;
        out.scale[h] = count > 0 ? loadHalf8<S>(w.rowScales(r) + first, count) : _mm256_setzero_ps();
        out.bias[h] = count > 0 ? loadHalf8<S>(w.rowBiases(r) + first, count) : _mm256_setzero_ps();
    }
}

// Block b of R unpacked rows (r0 ..) times tokens t0 .. t0 + T - 1, written to out for the
// first block and added for the others. Each of the R x T products keeps its 8 groups of a
// half in the lanes of one integer accumulator through all 16 x 2 steps of the half (the high
// digits' sums times 256 plus the low digits'), then
// takes their scales and biases in one float multiply-add. Every product goes through the
// same operations in the same order whatever the tile's shape, so that a token's result
// does not depend on the tile it falls in.
template <class Dot, int R, int T>
void laneTile(const LaneBlock256* u, const QuantizedActivations& x, int b, int r0, int t0, float* out, std::size_t ld)
{
    const int8_t* xr[T];
    for (int t = 0; t < T; ++t)
        xr[t] = x.row(t0 + t) + b * QuantizedActivations::kBlockBytes;
    alignas(32) float parts[R][T][8];
    // half h of the block: groups 8h .. 8h + 7; the second adds to what the first stored
    auto half = [&]<int h>() {
        __m256i acc[R][T];
        for (int r = 0; r < R; ++r)
            for (int t = 0; t < T; ++t)
                acc[r][t] = _mm256_setzero_si256();
        auto plane = [&](const LaneBlock256* weights, std::size_t offset) {
            static_assert(16 % Dot::kRun == 0);
            for (int k0 = 0; k0 < 16; k0 += Dot::kRun) {
                __m256i run[R][T];
                for (int r = 0; r < R; ++r)
                    for (int t = 0; t < T; ++t)
                        run[r][t] = Dot::begin(acc[r][t]);
                auto stepAt = [&](int k) {
                    __m256i wv[R];
                    for (int r = 0; r < R; ++r)
                        wv[r] = _mm256_load_si256(&weights[r].values[k][h]);
                    for (int t = 0; t < T; ++t) {
                        const __m256i a = _mm256_loadu_si256(
                            reinterpret_cast<const __m256i*>(xr[t] + offset + kLaneVectorBytes * k + 32 * h));
                        for (int r = 0; r < R; ++r)
                            run[r][t] = Dot::step(run[r][t], wv[r], a);
                    }
                };
                if constexpr (Dot::kUnroll) {
                    for (int k = k0; k < k0 + Dot::kRun; ++k)
                        stepAt(k);
                } else {
#pragma GCC unroll 1
                    for (int k = k0; k < k0 + Dot::kRun; ++k)
                        stepAt(k);
                }
                for (int r = 0; r < R; ++r)
                    for (int t = 0; t < T; ++t)
                        acc[r][t] = Dot::end(acc[r][t], run[r][t]);
            }
        };
        plane(u, 0);
        for (int r = 0; r < R; ++r)
            for (int t = 0; t < T; ++t)
                acc[r][t] = _mm256_slli_epi32(acc[r][t], 8);
        // The same weights through a pointer the compiler cannot see through: otherwise it
        // keeps the high digits' weight vectors for the low ones and spills in the loop.
        const LaneBlock256* again = u;
        asm("" : "+r"(again));
        plane(again, QuantizedActivations::kLanePlaneBytes);
        // scale * xscale * dot + bias * sum, each group with its own xscale
        const int first = kBlockGroups * b + kHalfGroups * h;
        const __m256i present = lanesBelow(first, x.groups());
        for (int t = 0; t < T; ++t) {
            const __m256 sums = _mm256_maskload_ps(x.sums(t0 + t) + first, present);
            const __m256 xscale = _mm256_maskload_ps(x.groupScales(t0 + t) + first, present);
            for (int r = 0; r < R; ++r) {
                __m256 f = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][t]), _mm256_mul_ps(u[r].scale[h], xscale),
                                           _mm256_mul_ps(u[r].bias[h], sums));
                if constexpr (h == 1)
                    f = _mm256_add_ps(_mm256_load_ps(parts[r][t]), f);
                _mm256_store_ps(parts[r][t], f);
            }
        }
    };
    half.template operator()<0>();
    half.template operator()<1>();
    for (int t = 0; t < T; ++t) {
        float* o = out + static_cast<std::size_t>(t0 + t) * ld + r0;
        for (int r = 0; r < R; ++r)
            o[r] = hsum(_mm256_load_ps(parts[r][t])) + (b == 0 ? 0.0f : o[r]);
    }
}

// The tiles: 2 rows times 4 tokens, 8 accumulators of the 16 vector registers.
constexpr int kTileRows = 2;
constexpr int kTileTokens = 4;

template <class Dot, int R>
void laneTiles(const LaneBlock256* u, const QuantizedActivations& x, int b, int r0, int t0, int n, float* out,
               std::size_t ld)
{
    static_assert(kTileTokens == 4);
    switch (n) {
    case 4: laneTile<Dot, R, 4>(u, x, b, r0, t0, out, ld); break;
    case 3: laneTile<Dot, R, 3>(u, x, b, r0, t0, out, ld); break;
    case 2: laneTile<Dot, R, 2>(u, x, b, r0, t0, out, ld); break;
    case 1: laneTile<Dot, R, 1>(u, x, b, r0, t0, out, ld); break;
    default: break;
    }
}

// Block by block of 16 groups (LaneBlocks.h).
template <class Dot, ScaleType S>
void matmulTyped(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    walkLaneBlocks<LaneBlock256, kTileRows, kTileTokens>(
        w, x, rowBegin, rowEnd, [&](int r, int b, LaneBlock256& block) { unpackBlock<S>(w, r, b, block); },
        [&](const LaneBlock256* rows, int b, int r, int t, int n, int rowCount) {
            if (rowCount == kTileRows)
                laneTiles<Dot, kTileRows>(rows, x, b, r, t, n, out, ld);
            else
                laneTiles<Dot, 1>(rows, x, b, r, t, n, out, ld);
        });
}

// Row r times token t of x, streaming the row from memory: the product for a generated
// token. Eight groups' scales and biases are read as one vector each, a group's scale taken
// from its lane; the biases meet the groups' sums in one multiply-add per eight groups; two
// accumulators take the groups in turn, so that no multiply-add waits on the one before.
// `fetchAhead` is w.fetchAhead(), worked out once a call.
template <class Dot, ScaleType S>
void vectorRow(const QuantMatrix& w, const QuantizedActivations& x, int t, int r, float* out, std::size_t fetchAhead)
{
    const int groups = w.groups();
    constexpr std::size_t kStreamAhead = 256;  // how far ahead of the group being read
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const uint8_t* wr = w.rowBytes(r);
    const uint16_t* sc = w.rowScales(r);
    const uint16_t* bi = w.rowBiases(r);
    const uint8_t* ahead = wr + fetchAhead;
    const int8_t* xr = x.row(t);
    __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 bacc = _mm256_setzero_ps();
    for (int g0 = 0; g0 < groups; g0 += 8) {
        const int n = groups - g0 < 8 ? groups - g0 : 8;
        const __m256i lanes = lanesBelow(g0, groups);
        // each group's own activation scale joins its weight scale
        const __m256 sv = _mm256_mul_ps(loadHalf8<S>(sc + g0, n), _mm256_maskload_ps(x.groupScales(t) + g0, lanes));
        bacc = _mm256_fmadd_ps(loadHalf8<S>(bi + g0, n), _mm256_maskload_ps(x.sums(t) + g0, lanes), bacc);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            if (k == n)
                break;
            const int g = g0 + k;
            const uint8_t* bytes = wr + 32 * g;
            _mm_prefetch(reinterpret_cast<const char*>(bytes + kStreamAhead), _MM_HINT_T0);
            // the same place some rows ahead into L2 (QuantMatrix::fetchAhead)
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 32 * g), _MM_HINT_T1);
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
            const __m256i lo = _mm256_and_si256(v, mask);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
            const int8_t* xe = xr + QuantizedActivations::evenOffset(g);
            const __m256i ve = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe));
            const __m256i vo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe + 64));
            const __m256i ve2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe + 128));
            const __m256i vo2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe + 192));
            const __m256i i =
                _mm256_add_epi32(_mm256_slli_epi32(Dot::pair(lo, ve, hi, vo), 8), Dot::pair(lo, ve2, hi, vo2));
            const __m256 s = _mm256_permutevar8x32_ps(sv, _mm256_set1_epi32(k));
            acc[k % 2] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i), s, acc[k % 2]);
        }
    }
    out[r] = hsum(_mm256_add_ps(acc[0], acc[1])) + hsum(bacc);
}

// The product in the pair layout, token by token and a row at a time, so that the weights are
// read as one sequential stream (rows side by side read from memory as separate streams, at
// two thirds of the speed).
template <class Dot>
void matmulPairs(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    const std::size_t fetchAhead = w.fetchAhead();
    withScaleType(w, [&](auto s) {
        for (int t = 0; t < x.rows(); ++t)
            for (int r = rowBegin; r < rowEnd; ++r)
                vectorRow<Dot, decltype(s)::value>(w, x, t, r, out + static_cast<std::size_t>(t) * ld, fetchAhead);
    });
}

// The product for many tokens, with the weights of either scale type.
template <class Dot>
void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    withScaleType(w, [&](auto s) { matmulTyped<Dot, decltype(s)::value>(w, x, rowBegin, rowEnd, out, ld); });
}

}  // namespace
}  // namespace llm
