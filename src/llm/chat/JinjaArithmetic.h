#pragma once

#include <cstdint>

namespace llm::jinja {

// Integer arithmetic of the renderer: 64-bit, raising TemplateError where
// Python's exact result does not fit.
int64_t checkedAdd(int64_t a, int64_t b);
int64_t checkedSubtract(int64_t a, int64_t b);
int64_t checkedMultiply(int64_t a, int64_t b);
// Python's exact integer power (exponent >= 0).
int64_t checkedPower(int64_t base, int64_t exponent);
// Python int(x) of a float; raises for NaN, infinities and values outside 64 bits.
int64_t floatToInt(double d);

}  // namespace llm::jinja
