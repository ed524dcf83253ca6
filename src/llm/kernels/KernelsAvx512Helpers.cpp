// The small AVX-512 vector helpers of a step: softmax, the gated activation and the
// conversion to half precision.

#include "llm/kernels/Half.h"
#include "llm/kernels/KernelsAvx512.h"

namespace llm::avx512 {

// Subtracting the maximum makes the largest exponent 0, so the sum is at least about 1 and no term
// overflows: {1000, 1000} becomes {0, 0}, then {1, 1}, and ends as {0.5, 0.5}.
void softmax(float* x, int n)
{
    const __m512 m = maxOf(x, n);
    __m512 sum = _mm512_setzero_ps();
    for (int i = 0; i < n; i += 16) {
        const __mmask16 lanes = headLanes(i, n);
        // Lanes past n load as 0 and would come out as e^(0 - m), so they are zeroed again before
        // they reach the sum.
        const __m512 e = _mm512_maskz_mov_ps(lanes, expPs(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, x + i), m)));
        _mm512_mask_storeu_ps(x + i, lanes, e);
        sum = _mm512_add_ps(sum, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
    for (int i = 0; i < n; i += 16) {
        const __mmask16 lanes = headLanes(i, n);
        _mm512_mask_storeu_ps(x + i, lanes, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, x + i), inv));
    }
}

void swiglu(float* gate, const float* up, std::size_t n)
{
    for (std::size_t i = 0; i < n; i += 16) {
        // The count is capped at 16 while still a size_t, so the narrowing to int cannot lose
        // bits.
        const __mmask16 lanes = headLanes(0, static_cast<int>(n - i < 16 ? n - i : 16));
        const __m512 g = _mm512_maskz_loadu_ps(lanes, gate + i);
        // gate * sigmoid(gate), written as g / (1 + e^-g); the clamp in expPs keeps the divisor
        // finite for very negative g.
        const __m512 silu =
            _mm512_div_ps(g, _mm512_add_ps(_mm512_set1_ps(1.0f), expPs(_mm512_sub_ps(_mm512_setzero_ps(), g))));
        _mm512_mask_storeu_ps(gate + i, lanes, _mm512_mul_ps(silu, _mm512_maskz_loadu_ps(lanes, up + i)));
    }
}

void toF16(const float* in, uint16_t* out, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm512_cvtps_ph(_mm512_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    // The last n % 16 values go one by one, so nothing past n is read or written.
    for (; i < n; ++i)
        out[i] = floatToF16(in[i]);
}

}  // namespace llm::avx512
