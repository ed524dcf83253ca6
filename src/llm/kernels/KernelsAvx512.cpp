// The AVX-512 kernel table, with the VNNI int8 dot product (vpdpbusd: unsigned 4-bit weights
// times signed 8-bit activations, summed in groups of four into 32-bit lanes). Its entries
// live in one file per job, all built with the AVX-512 flags (see KernelsAvx512.h); the
// table is used only when the CPU reports these features.
#include "llm/kernels/KernelsAvx512.h"

#include "llm/kernels/AttentionTilesBf16.h"

namespace llm {
namespace {

void matmul(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out, std::size_t ld)
{
    if (x.layout() == ActivationLayout::Lanes)
        avx512::matmulLanes(w, x, rowBegin, rowEnd, out, ld);
    else
        avx512::matmulPairs(w, x, rowBegin, rowEnd, out, ld);
}

// The prompt's attention in bfloat16 tiles where the CPU has the instructions, else by spans.
void attention(const AttentionArgs& a)
{
    static const bool bf16 = __builtin_cpu_supports("avx512bf16");
    if (bf16 && avx512::attentionTilesFit(a))
        avx512::attentionTilesBf16(a);
    else
        attentionPerQuery(*avx512Kernels(), a);
}

const KernelTable kTable{"avx512-vnni",      matmul,         ActivationLayout::Lanes, avx512::scoresF16,   avx512::mixF16,
                         attention,          avx512::softmax, avx512::swiglu,         avx512::quantizeRow, avx512::toF16,
                         avx512::productF32, avx512::gelu};

}  // namespace

const KernelTable* avx512Kernels()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma"))
        return &kTable;
    return nullptr;
}

}  // namespace llm
