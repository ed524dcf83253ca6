// The AVX-512 quantiser of the activations (the digits the integer products read).
#include <type_traits>

#include "llm/kernels/KernelsAvx512.h"

namespace llm::avx512 {
namespace {

// The even-indexed (0, 2, .., 30) and odd-indexed 32-bit lanes of two vectors, for
// _mm512_permutex2var_epi32: the split of 32 values into the two nibbles' halves.
alignas(64) constexpr int32_t kEvenLanes[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
alignas(64) constexpr int32_t kOddLanes[16] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31};

}  // namespace

// The same digits, scales and sums as the portable quantiser (rounding to nearest even in
// both), 32 values at a time.
void quantizeRow(const float* x, int cols, ActivationLayout layout, int8_t* out, float* scales, float* sums)
{
    const int groups = cols / QuantizedActivations::kGroup;
    const __m512i evenLanes = _mm512_load_si512(kEvenLanes);
    const __m512i oddLanes = _mm512_load_si512(kOddLanes);
    const __m512 k256 = _mm512_set1_ps(256.0f);
    const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
    // 32-bit word k of [even values | odd values] goes to lane j of vector k of its block
    const __m512i laneWords = _mm512_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240);
    for (int g = 0; g < groups; ++g) {
        const float* v = x + g * QuantizedActivations::kGroup;
        __m512 amax = _mm512_setzero_ps();
        for (int i = 0; i < QuantizedActivations::kGroup; i += 16)
            amax = _mm512_max_ps(amax, _mm512_abs_ps(_mm512_loadu_ps(v + i)));
        const float m = _mm512_reduce_max_ps(amax);
        const float d = m / 127.0f;
        const __m512 inv = _mm512_set1_ps(m > 0.0f ? 1.0f / d : 0.0f);
        __m512i digitSum = _mm512_setzero_si512(), lowSum = _mm512_setzero_si512();
        // One group's digits of each plane, gathered in a register as the pair layout holds them:
        // 16-byte quarters [even 0-31 | even 32-63 | odd 0-31 | odd 32-63] (the digits of the
        // group's even-indexed values, then of its odd ones). Kept in registers, not staged
        // on the stack: 16-byte stores read back 32 bytes at a time stall on store forwarding.
        __m512i packed[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
        auto half = [&](auto h) {  // values 32h .. 32h + 31 of the group
            constexpr int kHalf = decltype(h)::value;
            const float* v = x + g * QuantizedActivations::kGroup + 32 * kHalf;
            const __m512 ua = _mm512_mul_ps(_mm512_loadu_ps(v), inv);
            const __m512 ub = _mm512_mul_ps(_mm512_loadu_ps(v + 16), inv);
            const __m512i qa = _mm512_cvtps_epi32(ua);
            const __m512i qb = _mm512_cvtps_epi32(ub);
            digitSum = _mm512_add_epi32(digitSum, _mm512_add_epi32(qa, qb));
            auto pack = [&](__m512i& to, __m512i a, __m512i b) {
                to = _mm512_inserti32x4(to, _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, evenLanes, b)), kHalf);
                to = _mm512_inserti32x4(to, _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, oddLanes, b)),
                                        2 + kHalf);
            };
            pack(packed[0], qa, qb);
            auto low = [&](__m512 u, __m512i q) {
                const __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_sub_ps(u, _mm512_cvtepi32_ps(q)), k256));
                return _mm512_min_epi32(_mm512_max_epi32(r, lo), hi);
            };
            const __m512i la = low(ua, qa), lb = low(ub, qb);
            lowSum = _mm512_add_epi32(lowSum, _mm512_add_epi32(la, lb));
            pack(packed[1], la, lb);
        };
        half(std::integral_constant<int, 0>{});
        half(std::integral_constant<int, 1>{});
        scales[g] = d * (1.0f / 256.0f);
        const int digits = 256 * _mm512_reduce_add_epi32(digitSum) + _mm512_reduce_add_epi32(lowSum);
        sums[g] = scales[g] * static_cast<float>(digits);
        for (int p = 0; p < 2; ++p) {
            int8_t* at = out + QuantizedActivations::digitOffset(layout, g * QuantizedActivations::kGroup, p);
            if (layout == ActivationLayout::Pairs) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm512_castsi512_si256(packed[p]));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + QuantizedActivations::kOddOffset),
                                    _mm512_extracti64x4_epi64(packed[p], 1));
            } else {
                _mm512_i32scatter_epi32(at, laneWords, packed[p], 4);
            }
        }
    }
}

}  // namespace llm::avx512
