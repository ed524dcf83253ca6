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

}  // namespace
}  // namespace llm
