// The AVX-512 attention over the cache: scores of the query heads against the cached keys
// and the weighted sums of the cached values, both in IEEE half precision.
#include <algorithm>

#include "llm/kernels/KernelsAvx512.h"

namespace llm::avx512 {
namespace {

// How many rows ahead the first step of the keys fetches, and how many positions ahead the
// weighted sum fetches the values into the L1 and the L2 cache. Both kernels fetch across
// the end of a block into the next one, so that the cache is read as one stream; the far
// fetches into L2 keep more of it on its way (two threads' attention over 4,096 positions,
// BM_Attention2/table:2/first:4096/tokens:1 of llm_core_bench, alternating runs; figures in
// bench/FIGURES.md).
constexpr int kRowsAhead = 8;
constexpr int kMixAhead = 4, kMixAheadL2 = 32;

// The lanes of j .. j + 15 that are below count (none when j is past it).
inline __mmask16 lanesBelow(int j, int count)
{
    return j < count ? headLanes(j, count) : static_cast<__mmask16>(0);
}

inline void fetchLine(const void* p)
{
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}

inline void fetchLineL2(const void* p)
{
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1);
}

// H query heads against 64 keys at a time: each row of the transposed keys (two cache lines
// of 32 positions) is converted from half precision once for all the heads, and the query
// values are broadcast from memory, so no horizontal sums are needed. The H x 4 sums are
// independent, enough to keep the multiply-adds from waiting on each other. A generated
// token reads the whole cache from memory, so each row's lines of the next step (the next
// block's first, after a block's last) are asked for a step ahead, those of the step after
// it into L2, and the first step asks for the rows ahead of it. A step never crosses a
// block.
template <int H>
void scoresHeads(const float* q, int hd, const uint16_t* const* keyBlocks, int blockSize, int count, float scale,
                 float* out, std::size_t outStride)
{
    constexpr int kVectors = 4, kStep = 16 * kVectors;
    const std::size_t stride = static_cast<std::size_t>(blockSize);
    const __m512 s = _mm512_set1_ps(scale);
    // the first key of the step after the one that starts at key i, and where a step starts
    auto following = [&](int i) {
        return i % blockSize + kStep < blockSize ? i + kStep : i - i % blockSize + blockSize;
    };
    auto stepAt = [&](int i) { return i < count ? keyBlocks[i / blockSize] + i % blockSize : nullptr; };
    for (int j = 0; j < count;) {
        const int len = std::min({kStep, blockSize - j % blockSize, count - j});
        const uint16_t* k = stepAt(j);
        const int aheadAt = following(j);
        const uint16_t* ahead = stepAt(aheadAt);
        const uint16_t* farAhead = stepAt(following(aheadAt));
        __mmask16 m[kVectors];
        for (int v = 0; v < kVectors; ++v)
            m[v] = lanesBelow(16 * v, len);
        __m512 acc[H][kVectors];
        for (int h = 0; h < H; ++h)
            for (int v = 0; v < kVectors; ++v)
                acc[h][v] = _mm512_setzero_ps();
        for (int i = 0; i < hd; ++i, k += stride) {
            if (ahead) {
                fetchLine(ahead + i * stride);
                fetchLine(ahead + i * stride + kStep / 2);
            }
            if (farAhead) {
                fetchLineL2(farAhead + i * stride);
                fetchLineL2(farAhead + i * stride + kStep / 2);
            }
            if (j == 0 && i + kRowsAhead < hd) {
                fetchLine(k + kRowsAhead * stride);
                fetchLine(k + kRowsAhead * stride + kStep / 2);
            }
            __m512 kv[kVectors];
            for (int v = 0; v < kVectors; ++v)
                kv[v] = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m[v], k + 16 * v));
            for (int h = 0; h < H; ++h) {
                const __m512 qh = _mm512_set1_ps(q[h * hd + i]);
                for (int v = 0; v < kVectors; ++v)
                    acc[h][v] = _mm512_fmadd_ps(qh, kv[v], acc[h][v]);
            }
        }
        for (int h = 0; h < H; ++h)
            for (int v = 0; v < kVectors; ++v)
                if (m[v])
                    _mm512_mask_storeu_ps(out + h * outStride + j + 16 * v, m[v], _mm512_mul_ps(acc[h][v], s));
        j += len;
    }
}

// H heads' weighted sums of the values, 16 x C lanes of the head at a time in registers:
// with C = 8 a head of 128 values in one pass, so that the values are read once, as one
// stream, fetched kMixAhead positions ahead across the blocks.
template <int H, int C>
void mixHeads(const float* weights, std::size_t weightStride, int hd, const uint16_t* const* valueBlocks, int blockSize,
              int count, float* out)
{
    const std::size_t row = static_cast<std::size_t>(hd);
    for (int i0 = 0; i0 < hd; i0 += 16 * C) {
        __mmask16 m[C];
        for (int c = 0; c < C; ++c)
            m[c] = lanesBelow(i0 + 16 * c, hd);
        __m512 acc[H][C];
        for (int h = 0; h < H; ++h)
            for (int c = 0; c < C; ++c)
                acc[h][c] = _mm512_maskz_loadu_ps(m[c], out + h * hd + i0 + 16 * c);
        for (int j0 = 0; j0 < count; j0 += blockSize) {
            const int len = std::min(blockSize, count - j0);
            const uint16_t* block = valueBlocks[j0 / blockSize] + i0;
            const uint16_t* next = j0 + len < count ? valueBlocks[j0 / blockSize + 1] + i0 : nullptr;
            // the values `ahead` positions on from position j of this block, if any
            auto at = [&](int j, int ahead) -> const uint16_t* {
                return j + ahead < len ? block + (j + ahead) * row : next ? next + (j + ahead - len) * row : nullptr;
            };
            for (int j = 0; j < len; ++j) {
                const uint16_t* v = block + j * row;
                if (const uint16_t* fetch = at(j, kMixAhead))
                    for (int c = 0; c < C; c += 2)
                        fetchLine(fetch + 16 * c);
                if (const uint16_t* fetch = at(j, kMixAheadL2))
                    for (int c = 0; c < C; c += 2)
                        fetchLineL2(fetch + 16 * c);
                __m512 a[H];
                for (int h = 0; h < H; ++h)
                    a[h] = _mm512_set1_ps(weights[h * weightStride + j0 + j]);
                for (int c = 0; c < C; ++c) {
                    const __m512 vv = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m[c], v + 16 * c));
                    for (int h = 0; h < H; ++h)
                        acc[h][c] = _mm512_fmadd_ps(a[h], vv, acc[h][c]);
                }
            }
        }
        for (int h = 0; h < H; ++h)
            for (int c = 0; c < C; ++c)
                _mm512_mask_storeu_ps(out + h * hd + i0 + 16 * c, m[c], acc[h][c]);
    }
}

// Up to three heads take a head of up to 128 values in one pass; four take 64 lanes a pass
// (their sums would not fit in the registers).
template <int H>
void mixHeadsOf(const float* weights, std::size_t weightStride, int hd, const uint16_t* const* values, int blockSize,
                int count, float* out)
{
    if (H <= 3 && hd > 64)
        mixHeads<H, 8>(weights, weightStride, hd, values, blockSize, count, out);
    else
        mixHeads<H, 4>(weights, weightStride, hd, values, blockSize, count, out);
}

}  // namespace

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

void mixF16(const float* weights, std::size_t weightStride, int heads, int hd, const uint16_t* const* valueBlocks,
            int blockSize, int count, float* out)
{
    for (int h = 0; h < heads; h += 4) {
        const float* wh = weights + h * weightStride;
        float* oh = out + h * hd;
        switch (heads - h < 4 ? heads - h : 4) {
        case 1: mixHeadsOf<1>(wh, weightStride, hd, valueBlocks, blockSize, count, oh); break;
        case 2: mixHeadsOf<2>(wh, weightStride, hd, valueBlocks, blockSize, count, oh); break;
        case 3: mixHeadsOf<3>(wh, weightStride, hd, valueBlocks, blockSize, count, oh); break;
        default: mixHeadsOf<4>(wh, weightStride, hd, valueBlocks, blockSize, count, oh); break;
        }
    }
}

}  // namespace llm::avx512
