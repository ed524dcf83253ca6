#pragma once

#include "llm/kernels/KernelTable.h"

namespace llm::avx512 {

// Whether attentionTilesBf16 takes these arguments: heads of a multiple of 32 values, blocks
// of a multiple of 16 positions.
bool attentionTilesFit(const AttentionArgs& a);
// The attention entry in tiles of queries times positions with bfloat16 products (keys,
// values, queries and unnormalised weights rounded to bfloat16, sums in float). Needs
// AVX-512 BF16.
void attentionTilesBf16(const AttentionArgs& a);

}  // namespace llm::avx512
