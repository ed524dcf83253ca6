#pragma once

// Entry points of the AVX2 kernel files, all compiled with the AVX2 flags (and the AVX-VNNI
// one with those too), and the small helpers they share: never include this from a file built
// without them. The helpers sit in an anonymous namespace, so each file keeps its own copy.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "llm/kernels/KernelTable.h"

namespace llm::avx2 {

// KernelsAvx2Matrix.cpp: activations in the lane layout (the prompt's many tokens)
void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld);
// AttentionTilesAvx2.cpp: the prompt's attention in tiles of queries, for head sizes that are
// a multiple of 16 and blocks of a multiple of 16 positions (attentionTilesFit), with the
// table's softmax.
bool attentionTilesFit(const AttentionArgs& a);
void attentionTiles(const AttentionArgs& a, void (*softmax)(float* x, int n));
// KernelsAvx2Float.cpp: the float32 products and the GELU, for both AVX2 tables
void productF32(const float* a, std::size_t lda, int rows, const PackedF32& b, int colBegin, int colEnd,
                const float* bias, float* out, std::size_t ldc);
void gelu(float* x, std::size_t n);

}  // namespace llm::avx2

namespace llm::avx2vnni {

// KernelsAvx2VnniMatrix.cpp: the same products as the AVX2 table's, bit for bit, with vpdpbusd:
// many tokens in the lane layout, and a generated token in the pair layout
void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld);
void matmulPairs(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld);

}  // namespace llm::avx2vnni

namespace llm {
namespace {

// 8 halves from p as floats.
inline __m256 loadHalves8(const uint16_t* p)
{
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Lanes [i, i + 8) of n, as the mask of a masked load or store.
inline __m256i lanesBelow(int i, int n)
{
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), index);
}

// e^x as in the AVX-512 table: x = k ln 2 + r, e^r by its Taylor polynomial of degree 7,
// times 2^k built in the exponent bits (k clamped so that 2^k is a normal float).
inline __m256 expPs(__m256 x)
{
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.7f));
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693145751953125f), x);
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(1.42860682030941723212e-6f), r);
    __m256 p = _mm256_set1_ps(1.0f / 5040.0f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 720.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    const __m256i k2 =
        _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(-126)), _mm256_set1_epi32(127));
    const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k2, _mm256_set1_epi32(127)), 23));
    return _mm256_mul_ps(p, scale);
}

}  // namespace
}  // namespace llm
