// The AVX-512 attention over the cache: scores of the query heads against the cached keys
// and the weighted sums of the cached values, both in IEEE half precision.
#include "llm/kernels/KernelsAvx512.h"

namespace llm::avx512 {
namespace {

// How many rows ahead the first step of a block of keys fetches, and how many positions
// ahead the weighted sum fetches the values.
constexpr int kRowsAhead = 8;
constexpr int kMixAhead = 4;

// The lanes of j .. j + 15 that are below count (none when j is past it).
inline __mmask16 lanesBelow(int j, int count)
{
    return j < count ? headLanes(j, count) : static_cast<__mmask16>(0);
}

// H query heads against 64 keys at a time: each row of the transposed keys (one cache line
// of 32 positions, two per step) is converted from half precision once for all the heads,
// and the query values are broadcast from memory, so no horizontal sums are needed. The
// H x 4 sums are independent, enough to keep the multiply-adds from waiting on each other,
// and each row's next lines are asked for a step ahead: a generated token reads the whole
// cache from memory.
template <int H>
void scoresHeads(const float* q, int hd, const uint16_t* keys, std::size_t keyStride, int count, float scale,
                 float* out, std::size_t outStride)
{
    constexpr int kVectors = 4;
    const __m512 s = _mm512_set1_ps(scale);
    for (int j = 0; j < count; j += 16 * kVectors) {
        __mmask16 m[kVectors];
        for (int v = 0; v < kVectors; ++v)
            m[v] = lanesBelow(j + 16 * v, count);
        const bool more = j + 16 * kVectors < count;
        __m512 acc[H][kVectors];
        for (int h = 0; h < H; ++h)
            for (int v = 0; v < kVectors; ++v)
                acc[h][v] = _mm512_setzero_ps();
        const uint16_t* k = keys + j;
        for (int i = 0; i < hd; ++i, k += keyStride) {
            if (more)  // the row's two lines of the next step
                for (int v = 0; v < kVectors; v += 2)
                    _mm_prefetch(reinterpret_cast<const char*>(k + 16 * kVectors + 16 * v), _MM_HINT_T0);
            if (j == 0 && i + kRowsAhead < hd)  // the first step has no step before it: rows ahead
                for (int v = 0; v < kVectors; v += 2)
                    _mm_prefetch(reinterpret_cast<const char*>(k + kRowsAhead * keyStride + 16 * v), _MM_HINT_T0);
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
    }
}

// H heads' weighted sums of the values, 16 x C lanes of the head at a time in registers:
// with C = 8 a head of 128 values in one pass, so that the values are read once, as one
// stream.
template <int H, int C>
void mixHeads(const float* weights, std::size_t weightStride, int hd, const uint16_t* values, int count, float* out)
{
    for (int i0 = 0; i0 < hd; i0 += 16 * C) {
        __mmask16 m[C];
        for (int c = 0; c < C; ++c)
            m[c] = lanesBelow(i0 + 16 * c, hd);
        __m512 acc[H][C];
        for (int h = 0; h < H; ++h)
            for (int c = 0; c < C; ++c)
                acc[h][c] = _mm512_maskz_loadu_ps(m[c], out + h * hd + i0 + 16 * c);
        for (int j = 0; j < count; ++j) {
            const uint16_t* v = values + static_cast<std::size_t>(j) * hd + i0;
            // the lanes of a position kMixAhead on (past the last one the prefetch is harmless)
            for (int c = 0; c < C; c += 2)
                _mm_prefetch(reinterpret_cast<const char*>(v + kMixAhead * hd + 16 * c), _MM_HINT_T0);
            __m512 a[H];
            for (int h = 0; h < H; ++h)
                a[h] = _mm512_set1_ps(weights[h * weightStride + j]);
            for (int c = 0; c < C; ++c) {
                const __m512 vv = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m[c], v + 16 * c));
                for (int h = 0; h < H; ++h)
                    acc[h][c] = _mm512_fmadd_ps(a[h], vv, acc[h][c]);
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
void mixHeadsOf(const float* weights, std::size_t weightStride, int hd, const uint16_t* values, int count, float* out)
{
    if (H <= 3 && hd > 64)
        mixHeads<H, 8>(weights, weightStride, hd, values, count, out);
    else
        mixHeads<H, 4>(weights, weightStride, hd, values, count, out);
}

}  // namespace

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
        case 1: mixHeadsOf<1>(wh, weightStride, hd, values, count, oh); break;
        case 2: mixHeadsOf<2>(wh, weightStride, hd, values, count, oh); break;
        case 3: mixHeadsOf<3>(wh, weightStride, hd, values, count, oh); break;
        default: mixHeadsOf<4>(wh, weightStride, hd, values, count, oh); break;
        }
    }
}

}  // namespace llm::avx512
