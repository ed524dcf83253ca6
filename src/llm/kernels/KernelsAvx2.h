#pragma once

// Entry points of the AVX2 kernel files, all compiled with the AVX2 flags (and the AVX-VNNI
// one with those too).
#include <cstddef>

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
// many tokens in the lane layout, and one token (x.rows() == 1) in the pair layout
void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld);
void matmulOneToken(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out);

}  // namespace llm::avx2vnni
