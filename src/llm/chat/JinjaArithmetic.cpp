/*
 * Does the renderer's integer arithmetic in 64 bits, where a result that does not fit ends
 * rendering with a TemplateError instead of wrapping around.
 */
#include "llm/chat/JinjaArithmetic.h"

#include "llm/chat/JinjaPythonText.h"

#include <cmath>

namespace llm::jinja {

int64_t checkedAdd(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        throw TemplateError("OverflowError: integer too large for the template renderer (64 bits)");
    return r;
}

int64_t checkedSubtract(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        throw TemplateError("OverflowError: integer too large for the template renderer (64 bits)");
    return r;
}

int64_t checkedMultiply(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        throw TemplateError("OverflowError: integer too large for the template renderer (64 bits)");
    return r;
}

int64_t floatToInt(double d)
{
    if (std::isnan(d))
        throw TemplateError("ValueError: cannot convert float NaN to integer");
    // -2^63 and 2^63 are exact as doubles; everything in between truncates into range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw TemplateError("OverflowError: cannot convert float " + formatFloat(d) + " to a 64-bit integer");
    return static_cast<int64_t>(d);
}

// Squares and multiplies, one round per bit of the exponent. For 3^5 the result goes 3, 3, 243
// while the base goes 3, 9, 81.
int64_t checkedPower(int64_t base, int64_t exponent)
{
    int64_t result = 1;
    while (exponent > 0) {
        if (exponent & 1)
            result = checkedMultiply(result, base);
        exponent >>= 1;
        // Squares only while bits remain. For 2^32 the base ends at 2^32, and one more squaring
        // would raise for a result that fits.
        if (exponent > 0)
            base = checkedMultiply(base, base);
    }
    return result;
}

}  // namespace llm::jinja
