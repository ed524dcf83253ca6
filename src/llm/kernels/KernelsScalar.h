#pragma once

// Entry points of the portable kernel table that live in files of their own.
#include <cstddef>

#include "llm/kernels/PackedF32.h"

namespace llm::scalar {

// KernelsScalarFloat.cpp: the float32 products and the GELU (KernelTable::productF32, gelu)
void productF32(const float* a, std::size_t lda, int rows, const PackedF32& b, int colBegin, int colEnd,
                const float* bias, float* out, std::size_t ldc);
void gelu(float* x, std::size_t n);

}  // namespace llm::scalar
