// The AVX-VNNI product for many tokens (a prompt step), in the lane layout (LaneProduct256.h):
// vpdpbusd on 256-bit vectors, the instruction that processors with AVX2 but without AVX-512
// have had since 2021. Built with AVX-VNNI flags; used only when the CPU reports them.
// Measure with: build/bench/llm/core/llm_core_bench --benchmark_filter='/table:3/tokens:512/'
#include "llm/kernels/KernelsAvx2.h"
#include "llm/kernels/LaneProduct256.h"

namespace llm::avx2vnni {
namespace {

struct VnniDot {
    static __m256i add(__m256i acc, __m256i w, __m256i a) { return _mm256_dpbusd_avx_epi32(acc, w, a); }
};

}  // namespace

void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    llm::matmulLanes<VnniDot>(w, x, rowBegin, rowEnd, out, ld);
}

}  // namespace llm::avx2vnni
