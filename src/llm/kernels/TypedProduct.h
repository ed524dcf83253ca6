#pragma once

// For the SIMD kernel files only (each compiled with its own instruction-set flags): the
// helper sits in an anonymous namespace, so every file keeps its own copy and no code built
// for one instruction set can stand in for another file's.
#include <type_traits>

#include "llm/kernels/QuantMatrix.h"

namespace llm {
namespace {

// Calls product(S) with S the matrix's scale type as a std::integral_constant, so that the
// product can be a template on it.
template <typename Product>
void withScaleType(const QuantMatrix& w, Product&& product)
{
    using BF16 = std::integral_constant<ScaleType, ScaleType::BF16>;
    using F16 = std::integral_constant<ScaleType, ScaleType::F16>;
    w.scaleType == ScaleType::BF16 ? product(BF16{}) : product(F16{});
}

}  // namespace
}  // namespace llm
