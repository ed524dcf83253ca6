// AVX2 + FMA kernels. The int8 products use vpmaddubsw (unsigned 4-bit weights times
// signed 8-bit activations; at most 2 * 15 * 127 per 16-bit lane, so no saturation).
// Built with AVX2 flags; used only when the CPU reports these features. The products for one
// token and for a prompt's many tokens are in Products256.h (the latter's entry point in
// KernelsAvx2Matrix.cpp), the prompt's attention in AttentionTilesAvx2.cpp.
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"
#include "llm/kernels/KernelsAvx2.h"
#include "llm/kernels/Products256.h"

namespace llm {
namespace {

void matmul(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out, std::size_t ld)
{
    if (x.layout() == ActivationLayout::Lanes)
        return avx2::matmulLanes(w, x, rowBegin, rowEnd, out, ld);
    matmulPairs<MaddDot>(w, x, rowBegin, rowEnd, out, ld);
}

// 8 halves from p as floats; with fewer than 8 left, only those, zeros after.
inline __m256 loadHalves8(const uint16_t* p, int left)
{
    if (left >= 8)
        return loadHalves8(p);
    alignas(16) uint16_t h[8] = {};
    for (int i = 0; i < left; ++i)
        h[i] = p[i];
    return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(h)));
}

inline void fetchLine(const void* p)
{
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}

// How many rows ahead the first step of the keys fetches, and how many positions ahead the
// weighted sums fetch the values. Both kernels fetch across the end of a block into the
// next one, so that the cache is read as one stream.
constexpr int kRowsAhead = 8;
constexpr int kMixAhead = 4;

// H query heads against 16 keys at a time: each row of the transposed keys is converted
// from half precision once for all the heads, the query values broadcast from memory; the
// H x 2 sums are independent. A generated token reads the whole cache from memory, so each
// row's next line (the next block's first, after a block's last) is asked for a step or two
// ahead, and the first step asks for the rows ahead of it. A step never crosses a block.
template <int H>
void scoresHeads(const float* q, int hd, const uint16_t* const* keyBlocks, int blockSize, int count, float scale,
                 float* out, std::size_t outStride)
{
    constexpr int kStep = 16;
    const std::size_t stride = static_cast<std::size_t>(blockSize);
    const __m256 s = _mm256_set1_ps(scale);
    for (int j = 0; j < count;) {
        const int within = j % blockSize, len = std::min({kStep, blockSize - within, count - j});
        const uint16_t* k = keyBlocks[j / blockSize] + within;
        const int aheadAt = within + 32 < blockSize ? j + 32 : j - within + blockSize;
        const uint16_t* ahead = aheadAt < count ? keyBlocks[aheadAt / blockSize] + aheadAt % blockSize : nullptr;
        __m256 acc[H][2];
        for (int h = 0; h < H; ++h)
            acc[h][0] = acc[h][1] = _mm256_setzero_ps();
        // a whole step's loads apart, so that the rows' loop keeps its sums in registers
        auto rows = [&](auto whole) {
            for (int i = 0; i < hd; ++i, k += stride) {
                if (ahead)
                    fetchLine(ahead + i * stride);
                if (j == 0 && i + kRowsAhead < hd)
                    fetchLine(k + kRowsAhead * stride);
                const __m256 kv0 = whole ? loadHalves8(k) : loadHalves8(k, len);
                const __m256 kv1 = whole ? loadHalves8(k + 8) : loadHalves8(k + 8, len - 8);
                for (int h = 0; h < H; ++h) {
                    const __m256 qh = _mm256_broadcast_ss(q + h * hd + i);
                    acc[h][0] = _mm256_fmadd_ps(qh, kv0, acc[h][0]);
                    acc[h][1] = _mm256_fmadd_ps(qh, kv1, acc[h][1]);
                }
            }
        };
        if (len == kStep)
            rows(std::true_type{});
        else
            rows(std::false_type{});
        for (int v = 0; v < 2; ++v) {
            const __m256i m = lanesBelow(8 * v, len);
            for (int h = 0; h < H; ++h)
                _mm256_maskstore_ps(out + h * outStride + j + 8 * v, m, _mm256_mul_ps(acc[h][v], s));
        }
        j += len;
    }
}

// H heads' weighted sums of the values, 8 x C values of the head at a time in registers
// (a cache line of halves with C = 4). The positions go in tiles small enough for the L1
// cache, every pass of a head's values over one tile before the next: the values are read
// from memory once, by the first pass, which fetches them kMixAhead positions ahead, across
// the blocks.
template <int H, int C>
void mixHeads(const float* weights, std::size_t weightStride, int hd, const uint16_t* const* valueBlocks, int blockSize,
              int count, float* out)
{
    constexpr int kTile = 32;
    const std::size_t row = static_cast<std::size_t>(hd), rowBytes = row * sizeof(uint16_t);
    for (int b0 = 0; b0 < count; b0 += blockSize) {
        const int len = std::min(blockSize, count - b0);
        const uint16_t* block = valueBlocks[b0 / blockSize];
        const uint16_t* next = b0 + len < count ? valueBlocks[b0 / blockSize + 1] : nullptr;
        const float* w = weights + b0;
        for (int j0 = 0; j0 < len; j0 += kTile) {
            const int j1 = len - j0 < kTile ? len : j0 + kTile;
            for (int i0 = 0; i0 < hd; i0 += 8 * C) {
                __m256i m[C];
                for (int c = 0; c < C; ++c)
                    m[c] = lanesBelow(i0 + 8 * c, hd);
                __m256 acc[H][C];
                for (int h = 0; h < H; ++h)
                    for (int c = 0; c < C; ++c)
                        acc[h][c] = _mm256_maskload_ps(out + h * hd + i0 + 8 * c, m[c]);
                // whole vectors apart, so that the positions' loop keeps its sums in registers
                auto positions = [&](auto whole) {
                    for (int j = j0; j < j1; ++j) {
                        const uint16_t* v = block + j * row + i0;
                        if (i0 == 0) {
                            const uint16_t* fetch = j + kMixAhead < len ? v + kMixAhead * row
                                : next                                  ? next + (j + kMixAhead - len) * row
                                                                        : nullptr;
                            if (fetch)
                                for (std::size_t b = 0; b < rowBytes; b += 64)
                                    fetchLine(reinterpret_cast<const char*>(fetch) + b);
                        }
                        __m256 a[H];
                        for (int h = 0; h < H; ++h)
                            a[h] = _mm256_broadcast_ss(w + h * weightStride + j);
                        for (int c = 0; c < C; ++c) {
                            const __m256 vv = whole ? loadHalves8(v + 8 * c) : loadHalves8(v + 8 * c, hd - i0 - 8 * c);
                            for (int h = 0; h < H; ++h)
                                acc[h][c] = _mm256_fmadd_ps(a[h], vv, acc[h][c]);
                        }
                    }
                };
                if (hd - i0 >= 8 * C)
                    positions(std::true_type{});
                else
                    positions(std::false_type{});
                for (int h = 0; h < H; ++h)
                    for (int c = 0; c < C; ++c)
                        _mm256_maskstore_ps(out + h * hd + i0 + 8 * c, m[c], acc[h][c]);
            }
        }
    }
}

void scoresF16(const float* q, int heads, int hd, const uint16_t* const* keyBlocks, int blockSize, int count,
               float scale, float* out, std::size_t outStride)
{
    for (int h = 0; h < heads; h += 4) {
        const float* qh = q + h * hd;
        float* oh = out + h * outStride;
        switch (heads - h < 4 ? heads - h : 4) {
        case 1: scoresHeads<1>(qh, hd, keyBlocks, blockSize, count, scale, oh, outStride); break;
        case 2: scoresHeads<2>(qh, hd, keyBlocks, blockSize, count, scale, oh, outStride); break;
        case 3: scoresHeads<3>(qh, hd, keyBlocks, blockSize, count, scale, oh, outStride); break;
        default: scoresHeads<4>(qh, hd, keyBlocks, blockSize, count, scale, oh, outStride); break;
        }
    }
}

// Three heads take 16 values of the head a pass: with 32, their 12 sums, 3 weights and the
// values needed every one of the 16 registers, and sums went to the stack at every position
// (a generated token's attention over 4,096 positions, one thread, `llm_core_bench
// --benchmark_filter='BM_Attention/table:1/first:4096/tokens:1$'`; figures in bench/FIGURES.md).
void mixF16(const float* weights, std::size_t weightStride, int heads, int hd, const uint16_t* const* valueBlocks,
            int blockSize, int count, float* out)
{
    for (int h = 0; h < heads; h += 4) {
        const float* wh = weights + h * weightStride;
        float* oh = out + h * hd;
        switch (heads - h < 4 ? heads - h : 4) {
        case 1: mixHeads<1, 4>(wh, weightStride, hd, valueBlocks, blockSize, count, oh); break;
        case 2: mixHeads<2, 4>(wh, weightStride, hd, valueBlocks, blockSize, count, oh); break;
        case 3: mixHeads<3, 2>(wh, weightStride, hd, valueBlocks, blockSize, count, oh); break;
        default: mixHeads<4, 2>(wh, weightStride, hd, valueBlocks, blockSize, count, oh); break;
        }
    }
}

void softmax(float* x, int n)
{
    __m256 top = _mm256_set1_ps(-INFINITY);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        top = _mm256_max_ps(top, _mm256_loadu_ps(x + i));
    float m = -INFINITY;
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, top);
    for (float v : lanes)
        m = std::max(m, v);
    for (int j = i; j < n; ++j)
        m = std::max(m, x[j]);
    const __m256 mv = _mm256_set1_ps(m);
    __m256 sum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = expPs(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv));
        _mm256_storeu_ps(x + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    float total = hsum(sum);
    for (; i < n; ++i)
        total += x[i] = std::exp(x[i] - m);
    const __m256 inv = _mm256_set1_ps(1.0f / total);
    for (i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
    for (; i < n; ++i)
        x[i] *= 1.0f / total;
}

// 64 digits in 32-bit lanes (v[k] holds digits 8k .. 8k + 7) to bytes: the even-indexed
// digits in the low half, the odd-indexed ones in the high half. The digits are within
// [-127, 127], so the saturating packs keep them as they are.
inline void splitEvenOdd(const __m256i v[8], __m256i& even, __m256i& odd)
{
    // within each 128-bit lane: the even bytes, then the odd ones
    const __m256i evenFirst =
        _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7,
                         9, 11, 13, 15);
    // the packs interleave 4-byte words across the two lanes; this puts them back in order
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i half[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i a = _mm256_packs_epi32(v[4 * h], v[4 * h + 1]);
        const __m256i b = _mm256_packs_epi32(v[4 * h + 2], v[4 * h + 3]);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(a, b), inOrder);  // digits 32h ..
        // [even of 0-15 | odd of 0-15 | even of 16-31 | odd of 16-31] -> [evens | odds]
        half[h] = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes, evenFirst), _MM_SHUFFLE(3, 1, 2, 0));
    }
    even = _mm256_permute2x128_si256(half[0], half[1], 0x20);
    odd = _mm256_permute2x128_si256(half[0], half[1], 0x31);
}

inline int hsumInt(__m256i v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// The portable quantiser's digits, scales and sums, 8 values at a time.
void quantizeRow(const float* x, int cols, ActivationLayout layout, int8_t* out, float* scales, float* sums)
{
    constexpr int kGroup = QuantizedActivations::kGroup;
    const int groups = cols / kGroup;
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 k256 = _mm256_set1_ps(256.0f);
    const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
    for (int g = 0; g < groups; ++g) {
        const float* v = x + g * kGroup;
        __m256 amax = _mm256_setzero_ps();
        for (int i = 0; i < kGroup; i += 8)
            amax = _mm256_max_ps(amax, _mm256_and_ps(_mm256_loadu_ps(v + i), absMask));
        __m128 mm = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
        mm = _mm_max_ps(mm, _mm_movehl_ps(mm, mm));
        mm = _mm_max_ss(mm, _mm_movehdup_ps(mm));
        const float m = _mm_cvtss_f32(mm);
        const float d = m / 127.0f;
        const __m256 inv = _mm256_set1_ps(m > 0.0f ? 1.0f / d : 0.0f);
        __m256i digits[2][8];
        __m256i digitSum = _mm256_setzero_si256(), lowSum = _mm256_setzero_si256();
        for (int k = 0; k < 8; ++k) {
            const __m256 u = _mm256_mul_ps(_mm256_loadu_ps(v + 8 * k), inv);
            const __m256i q = _mm256_cvtps_epi32(u);  // to nearest, halves to even
            digits[0][k] = q;
            digitSum = _mm256_add_epi32(digitSum, q);
            const __m256i r = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_sub_ps(u, _mm256_cvtepi32_ps(q)), k256));
            digits[1][k] = _mm256_min_epi32(_mm256_max_epi32(r, lo), hi);
            lowSum = _mm256_add_epi32(lowSum, digits[1][k]);
        }
        scales[g] = d * (1.0f / 256.0f);
        sums[g] = scales[g] * static_cast<float>(256 * hsumInt(digitSum) + hsumInt(lowSum));
        for (int p = 0; p < 2; ++p) {
            __m256i even, odd;
            splitEvenOdd(digits[p], even, odd);
            int8_t* at = out + QuantizedActivations::digitOffset(layout, g * kGroup, p);
            if (layout == ActivationLayout::Pairs) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), even);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + QuantizedActivations::kOddOffset), odd);
            } else {
                // 4-byte word k of [evens | odds] to lane (this group's) of vector k of the block
                alignas(32) int32_t words[16];
                _mm256_store_si256(reinterpret_cast<__m256i*>(words), even);
                _mm256_store_si256(reinterpret_cast<__m256i*>(words + 8), odd);
                for (int k = 0; k < 16; ++k)
                    std::memcpy(at + 64 * k, &words[k], sizeof(int32_t));
            }
        }
    }
}

void swiglu(float* gate, const float* up, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 g = _mm256_loadu_ps(gate + i);
        const __m256 silu =
            _mm256_div_ps(g, _mm256_add_ps(_mm256_set1_ps(1.0f), expPs(_mm256_sub_ps(_mm256_setzero_ps(), g))));
        _mm256_storeu_ps(gate + i, _mm256_mul_ps(silu, _mm256_loadu_ps(up + i)));
    }
    scalarKernels().swiglu(gate + i, up + i, n - i);  // the last n % 8
}

void toF16(const float* in, uint16_t* out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i)
        out[i] = floatToF16(in[i]);
}

void attention(const AttentionArgs& a)
{
    if (avx2::attentionTilesFit(a))
        return avx2::attentionTiles(a, softmax);
    attentionPerQuery(*avx2Kernels(), a);
}

const KernelTable kTable{"avx2-fma",  matmul, ActivationLayout::Lanes, scoresF16,        mixF16,    attention, softmax,
                         swiglu,      quantizeRow, toF16,              avx2::productF32, avx2::gelu};

// The same table with the prompt's products through vpdpbusd; the same results, bit for bit.
void matmulVnni(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                std::size_t ld)
{
    if (x.layout() == ActivationLayout::Lanes)
        return avx2vnni::matmulLanes(w, x, rowBegin, rowEnd, out, ld);
    avx2vnni::matmulPairs(w, x, rowBegin, rowEnd, out, ld);
}

const KernelTable kVnniTable{"avx2-vnni", matmulVnni,       ActivationLayout::Lanes,
                             scoresF16,   mixF16,           attention,
                             softmax,     swiglu,           quantizeRow,
                             toF16,       avx2::productF32, avx2::gelu};

}  // namespace

const KernelTable* avx2Kernels()
{
    __builtin_cpu_init();
    // F16C through cpuid: clang (the fuzz build's compiler) has no "f16c" for __builtin_cpu_supports.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c)
        return &kTable;
    return nullptr;
}

const KernelTable* avx2VnniKernels()
{
    // AVX-VNNI (the VEX form of vpdpbusd) through cpuid: leaf 7, subleaf 1, EAX bit 4.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool vnni = __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4));
    return vnni && avx2Kernels() ? &kVnniTable : nullptr;
}

}  // namespace llm
