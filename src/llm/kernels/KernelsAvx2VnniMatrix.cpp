// The AVX-VNNI products (Products256.h): vpdpbusd on 256-bit vectors, which processors with
// AVX2 but without AVX-512 have had since 2021. Built with AVX-VNNI flags; used only when the
// CPU reports them.
// Measure with: build/bench/llm/core/llm_core_bench --benchmark_filter='/table:3/tokens:512/'
#include "llm/kernels/KernelsAvx2.h"
#include "llm/kernels/Products256.h"

namespace llm::avx2vnni {
namespace {

struct VnniDot {
    // one run of all 16 steps, summed in the accumulator itself
    static constexpr int kRun = 16;
    static constexpr bool kUnroll = true;
    static __m256i begin(__m256i acc) { return acc; }
    static __m256i step(__m256i run, __m256i w, __m256i a) { return _mm256_dpbusd_avx_epi32(run, w, a); }
    static __m256i end(__m256i, __m256i run) { return run; }
    static __m256i pair(__m256i lo, __m256i even, __m256i hi, __m256i odd)
    {
        return _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), lo, even), hi, odd);
    }
};

}  // namespace

void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    llm::matmulLanes<VnniDot>(w, x, rowBegin, rowEnd, out, ld);
}

void matmulPairs(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    llm::matmulPairs<VnniDot>(w, x, rowBegin, rowEnd, out, ld);
}

}  // namespace llm::avx2vnni
