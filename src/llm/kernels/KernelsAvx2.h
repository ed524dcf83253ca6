#pragma once

// Shared by the AVX2 kernel files only, all compiled with the AVX2 flags.
#include <cstddef>

#include "llm/kernels/KernelTable.h"

namespace llm::avx2 {

// KernelsAvx2Matrix.cpp: activations in the lane layout (the prompt's many tokens)
void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld);

}  // namespace llm::avx2
