// The AVX-512 attention over the cache: scores of the query heads against the cached keys
// and the weighted sums of the cached values, both in IEEE half precision.
#include "llm/kernels/KernelsAvx512.h"

namespace llm::avx512 {
namespace {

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
        case 1: mixHeads<1>(wh, weightStride, hd, values, count, oh); break;
        case 2: mixHeads<2>(wh, weightStride, hd, values, count, oh); break;
        case 3: mixHeads<3>(wh, weightStride, hd, values, count, oh); break;
        default: mixHeads<4>(wh, weightStride, hd, values, count, oh); break;
        }
    }
}

}  // namespace llm::avx512
