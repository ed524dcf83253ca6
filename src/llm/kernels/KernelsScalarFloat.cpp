// The definition of the float32 entries: a plain sum over the depth in order, and the GELU
// through erfc from the C library (1 + erf(x) loses the digits of small values below zero).
#include <cmath>

#include "llm/kernels/KernelsScalar.h"

namespace llm::scalar {

void productF32(const float* a, std::size_t lda, int rows, const PackedF32& b, int colBegin, int colEnd,
                const float* bias, float* out, std::size_t ldc)
{
    constexpr int P = PackedF32::kPanel;
    for (int i = 0; i < rows; ++i) {
        const float* x = a + i * lda;
        for (int j = colBegin; j < colEnd; ++j) {
            const float* column = b.panel(j / P) + j % P;
            float sum = 0.0f;
            for (int d = 0; d < b.depth; ++d)
                sum += x[d] * column[static_cast<std::size_t>(d) * P];
            out[i * ldc + j] = bias ? bias[j] + sum : sum;
        }
    }
}

void gelu(float* x, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * std::erfc(x[i] * -0.70710678118654752f);
}

}  // namespace llm::scalar
