#pragma once

// For the SIMD kernel files only (each compiled with its own instruction-set flags): the
// helper sits in an anonymous namespace, so every file keeps its own copy and no code built
// for one instruction set can stand in for another file's.
#include <type_traits>

#include "llm/kernels/QuantMatrix.h"
#include "llm/kernels/QuantizedActivations.h"

namespace llm {
namespace {

// Calls product(S, P) with S the matrix's scale type and P the activations' planes, both as
// std::integral_constant, so that the product can be a template on them.
template <typename Product>
void withScaleTypeAndPlanes(const QuantMatrix& w, const QuantizedActivations& x, Product&& product)
{
    using BF16 = std::integral_constant<ScaleType, ScaleType::BF16>;
    using F16 = std::integral_constant<ScaleType, ScaleType::F16>;
    using One = std::integral_constant<int, 1>;
    using Two = std::integral_constant<int, 2>;
    const bool bf16 = w.scaleType == ScaleType::BF16;
    if (x.planes() == 2)
        bf16 ? product(BF16{}, Two{}) : product(F16{}, Two{});
    else
        bf16 ? product(BF16{}, One{}) : product(F16{}, One{});
}

}  // namespace
}  // namespace llm
