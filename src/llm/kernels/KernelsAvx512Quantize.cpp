// The AVX-512 quantiser of the activations (the digits the integer products read).
#include "llm/kernels/KernelsAvx512.h"

namespace llm::avx512 {
namespace {

// The even-indexed (0, 2, .., 30) and odd-indexed 32-bit lanes of two vectors, for
// _mm512_permutex2var_epi32: the split of 32 values into the two nibbles' halves.
alignas(64) constexpr int32_t kEvenLanes[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
alignas(64) constexpr int32_t kOddLanes[16] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31};

}  // namespace

// The same digits as the portable quantiser (rounding to nearest even in both), 32 values
// at a time, with the same scales; only the sums of two planes' groups may differ in their
// last bits (another order of adds).
void quantizeRow(const float* x, int cols, int planes, ActivationLayout layout, int8_t* out, float* scales, float* sums)
{
    const int groups = cols / QuantizedActivations::kGroup;
    float rowMax = 0.0f;
    for (int g = 0; g < groups; ++g) {
        const float* v = x + g * QuantizedActivations::kGroup;
        __m512 s = _mm512_setzero_ps(), amax = _mm512_setzero_ps();
        for (int i = 0; i < QuantizedActivations::kGroup; i += 16) {
            const __m512 a = _mm512_loadu_ps(v + i);
            amax = _mm512_max_ps(amax, _mm512_abs_ps(a));
            s = _mm512_add_ps(s, a);
        }
        sums[g] = _mm512_reduce_add_ps(s);
        scales[g] = _mm512_reduce_max_ps(amax);
        rowMax = rowMax > scales[g] ? rowMax : scales[g];
    }
    const __m512i evenLanes = _mm512_load_si512(kEvenLanes);
    const __m512i oddLanes = _mm512_load_si512(kOddLanes);
    const __m512 k256 = _mm512_set1_ps(256.0f);
    const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
    // 32-bit word k of [even values | odd values] goes to lane j of vector k of its block
    const __m512i laneWords = _mm512_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240);
    for (int g = 0; g < groups; ++g) {
        const float m = planes == 2 ? rowMax : scales[g];
        const float d = m / 127.0f;
        const __m512 inv = _mm512_set1_ps(m > 0.0f ? 1.0f / d : 0.0f);
        __m512i digitSum = _mm512_setzero_si512();
        // one group's digits as in the pair layout: per plane the even values at 0, the odd at 64
        alignas(64) int8_t digits[2][QuantizedActivations::kPairPlaneBytes];
        for (int h = 0; h < 2; ++h) {  // values 32h .. 32h + 31 of the group
            const float* v = x + g * QuantizedActivations::kGroup + 32 * h;
            const __m512 ua = _mm512_mul_ps(_mm512_loadu_ps(v), inv);
            const __m512 ub = _mm512_mul_ps(_mm512_loadu_ps(v + 16), inv);
            const __m512i qa = _mm512_cvtps_epi32(ua);
            const __m512i qb = _mm512_cvtps_epi32(ub);
            digitSum = _mm512_add_epi32(digitSum, _mm512_add_epi32(qa, qb));
            auto store = [&](int8_t* at, __m512i a, __m512i b) {
                _mm_store_si128(reinterpret_cast<__m128i*>(at + 16 * h),
                                _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, evenLanes, b)));
                _mm_store_si128(reinterpret_cast<__m128i*>(at + QuantizedActivations::kOddOffset + 16 * h),
                                _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, oddLanes, b)));
            };
            store(digits[0], qa, qb);
            if (planes == 2) {
                auto low = [&](__m512 u, __m512i q) {
                    const __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_sub_ps(u, _mm512_cvtepi32_ps(q)), k256));
                    return _mm512_min_epi32(_mm512_max_epi32(r, lo), hi);
                };
                store(digits[1], low(ua, qa), low(ub, qb));
            }
        }
        scales[g] = planes == 2 ? d * (1.0f / 256.0f) : d;
        if (planes == 1)
            sums[g] = d * static_cast<float>(_mm512_reduce_add_epi32(digitSum));
        for (int p = 0; p < planes; ++p) {
            const __m256i even = _mm256_load_si256(reinterpret_cast<const __m256i*>(digits[p]));
            const __m256i odd =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(digits[p] + QuantizedActivations::kOddOffset));
            int8_t* at = out + QuantizedActivations::digitOffset(layout, planes, g * QuantizedActivations::kGroup, p);
            if (layout == ActivationLayout::Pairs) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), even);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + QuantizedActivations::kOddOffset), odd);
            } else {
                _mm512_i32scatter_epi32(at, laneWords, _mm512_inserti64x4(_mm512_castsi256_si512(even), odd, 1), 4);
            }
        }
    }
}

}  // namespace llm::avx512
