#pragma once

#include <bit>
#include <cstdint>

namespace llm {
// Internal linkage: the instruction-set files include this under their own compiler flags,
// and an out-of-line copy shared by name with other files could reach a CPU without those
// instructions (tests/llm/kernels checks their objects). Include it from .cpp files only.
namespace {

// Conversions between float and the 16-bit floats of safetensors files (bfloat16 and
// IEEE half), portable and exact: round to nearest even, NaN kept as NaN.

inline float bf16ToFloat(uint16_t h)
{
    return std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
}

inline uint16_t floatToBf16(float f)
{
    uint32_t u = std::bit_cast<uint32_t>(f);
    if ((u & 0x7fffffffu) > 0x7f800000u)
        return static_cast<uint16_t>((u >> 16) | 0x40);
    u += 0x7fffu + ((u >> 16) & 1u);
    return static_cast<uint16_t>(u >> 16);
}

inline float f16ToFloat(uint16_t h)
{
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    if (exp == 0x1f)
        return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
    if (exp == 0) {
        // zero or subnormal: mant * 2^-24
        float v = static_cast<float>(mant) * (1.0f / 16777216.0f);
        return sign ? -v : v;
    }
    return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (mant << 13));
}

inline uint16_t floatToF16(float f)
{
    uint32_t u = std::bit_cast<uint32_t>(f);
    uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
    uint32_t a = u & 0x7fffffffu;
    if (a > 0x7f800000u)
        return sign | 0x7e00u;
    if (a >= 0x47800000u)  // >= 65536: overflow to infinity (65520 rounds up as well)
        return a >= 0x477ff000u ? (sign | 0x7c00u) : (sign | 0x7bffu);
    if (a < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        float v = std::bit_cast<float>(a) * 16777216.0f;  // in units of 2^-24
        uint32_t m = static_cast<uint32_t>(v);
        float rest = v - static_cast<float>(m);
        if (rest > 0.5f || (rest == 0.5f && (m & 1u)))
            ++m;
        return sign | static_cast<uint16_t>(m);
    }
    uint32_t r = a + 0xfffu + ((a >> 13) & 1u);  // round the 13 dropped bits to nearest even
    if (r >= 0x47800000u)
        return sign | 0x7c00u;
    return sign | static_cast<uint16_t>(((r >> 23) - 112u) << 10 | ((r >> 13) & 0x3ffu));
}

}  // namespace
}  // namespace llm
