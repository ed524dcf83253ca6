#pragma once

// Shared by the AVX-512 kernel files only, all compiled with the AVX-512 flags: never include
// this from a file built without them. The entry points below are ordinary functions (one
// definition each, in the file of their job); the helpers sit in an anonymous namespace, so
// each file keeps its own copy and no AVX-512 code can stand in for a portable caller's.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "llm/kernels/KernelTable.h"
#include "llm/kernels/TypedProduct.h"

namespace llm::avx512 {

// KernelsAvx512Vector.cpp: activations in the pair layout (one token, or a few)
void matmulPairs(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld);
// KernelsAvx512Matrix.cpp: activations in the lane layout (the prompt's many tokens)
void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld);
// KernelsAvx512Attention.cpp
void scoresF16(const float* q, int heads, int hd, const uint16_t* const* keyBlocks, int blockSize, int count,
               float scale, float* out, std::size_t outStride);
void mixF16(const float* weights, std::size_t weightStride, int heads, int hd, const uint16_t* const* valueBlocks,
            int blockSize, int count, float* out);
// KernelsAvx512Helpers.cpp
void softmax(float* x, int n);
void swiglu(float* gate, const float* up, std::size_t n);
void toF16(const float* in, uint16_t* out, int n);
// KernelsAvx512Quantize.cpp
void quantizeRow(const float* x, int cols, ActivationLayout layout, int8_t* out, float* scales, float* sums);
// KernelsAvx512Float.cpp
void productF32(const float* a, std::size_t lda, int rows, const PackedF32& b, int colBegin, int colEnd,
                const float* bias, float* out, std::size_t ldc);
void gelu(float* x, std::size_t n);

namespace {

// The strides of the weights as stored (two 4-bit values per byte) and of the blocks of 16
// groups that the lane layout of the activations uses.
constexpr int kBlockGroups = QuantizedActivations::kBlockGroups;
constexpr std::size_t kGroupBytes = QuantMatrix::kGroup / 2;  // one group's weights
constexpr std::size_t kGroupWords = QuantMatrix::kGroup / 8;  // the same, in 32-bit words
constexpr std::size_t kPairWeightBytes = 2 * kGroupBytes;  // a pair of groups
constexpr std::size_t kBlockWeightBytes = kBlockGroups * kGroupBytes;  // a block of 16 groups
constexpr std::size_t kBlockWeightWords = kBlockGroups * kGroupWords;
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kVectorBytes = sizeof(__m512i);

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

// The largest of x[0] .. x[n - 1], n >= 1, in every lane.
inline __m512 maxOf(const float* x, int n)
{
    __m512 top = _mm512_set1_ps(-INFINITY);
    for (int i = 0; i < n; i += 16)
        top = _mm512_max_ps(top, _mm512_mask_loadu_ps(top, headLanes(i, n), x + i));
    return _mm512_set1_ps(_mm512_reduce_max_ps(top));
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

}  // namespace

}  // namespace llm::avx512
