#pragma once

#include <cstddef>
#include <cstdint>

#include "llm/kernels/QuantMatrix.h"
#include "llm/kernels/QuantizedActivations.h"

namespace llm {

// The compute kernels, one implementation per instruction set. The portable scalar
// table is the definition; the AVX2+FMA and AVX-512 (VNNI) ones must agree with it up
// to float rounding. kernels() picks the best one the CPU has, once.
struct KernelTable {
    const char* name;

    // out[t * outStride + r] = sum_c W[r, c] * x[t, c] for rows r in [rowBegin, rowEnd)
    // and every row t of x (the tokens).
    void (*matmul)(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                   std::size_t outStride);

    // sum_i a[i] * b[i], b in IEEE half precision (the key cache).
    float (*dotF16)(const float* a, const uint16_t* b, int n);
    // y[i] += alpha * x[i], x in IEEE half precision (the value cache).
    void (*axpyF16)(float alpha, const uint16_t* x, float* y, int n);
    // out[i] = half(in[i]), rounded to nearest even.
    void (*toF16)(const float* in, uint16_t* out, int n);
};

const KernelTable& scalarKernels();
// nullptr when the CPU (or the compiler) lacks the instruction set.
const KernelTable* avx2Kernels();
const KernelTable* avx512Kernels();

// The best table for this CPU; ONDREL_KERNELS=scalar|avx2|avx512 forces a choice.
const KernelTable& kernels();

}  // namespace llm
