// The AVX2 product for many tokens (a prompt step), in the lane layout (Products256.h):
// vpmaddubsw sums pairs of products into 16-bit lanes (at most 2 * 15 * 127, no saturation)
// and vpmaddwd the pairs of those into the 32-bit lanes, as vpdpbusd does in one instruction.
// Measure with: build/bench/llm/core/llm_core_bench --benchmark_filter='/table:1/tokens:512/'
// and on the whole model: ONDREL_KERNELS=avx2 build/src/cli/ondrel-cli bench --model <3B-shaped model> -t 2 -p 512 -n 0
#include "llm/kernels/KernelsAvx2.h"
#include "llm/kernels/Products256.h"

namespace llm::avx2 {

void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    llm::matmulLanes<MaddDot>(w, x, rowBegin, rowEnd, out, ld);
}

}  // namespace llm::avx2
