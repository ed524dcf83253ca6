// AVX2 + FMA kernels. The int8 products use vpmaddubsw (unsigned 4-bit weights times
// signed 8-bit activations; at most 2 * 15 * 127 per 16-bit lane, so no saturation).
// Built with AVX2 flags; used only when the CPU reports these features.
#include <cpuid.h>
#include <immintrin.h>

#include <cmath>

#include "llm/kernels/AttentionLoops.h"
#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"

namespace llm {
namespace {

template <ScaleType S>
inline float scaleValue(uint16_t v)
{
    if constexpr (S == ScaleType::BF16)
        return bf16ToFloat(v);
    else
        return _cvtsh_ss(v);
}

inline float hsum(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// A tile of R weight rows times T tokens, one group (32 weight bytes) per step.
template <ScaleType S, int P, int R, int T>
void tile(const QuantMatrix& w, const QuantizedActivations& x, int r0, int t0, float* out, std::size_t ld)
{
    const int groups = w.groups();
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256i ones = _mm256_set1_epi16(1);

    const QuantRows<R> rows(w, r0);
    const auto& wr = rows.bytes;
    const auto& sc = rows.scales;
    const auto& bi = rows.biases;
    __m256 acc[R][T];
    float bias[R][T] = {};
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            acc[r][t] = _mm256_setzero_ps();

    for (int g = 0; g < groups; ++g) {
        __m256i lo[R], hi[R];
        __m256 sv[R];
        float b[R];
        for (int r = 0; r < R; ++r) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[r] + 32 * g));
            lo[r] = _mm256_and_si256(v, mask);
            hi[r] = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
            sv[r] = _mm256_set1_ps(scaleValue<S>(sc[r][g]));
            b[r] = scaleValue<S>(bi[r][g]);
        }
        for (int t = 0; t < T; ++t) {
            const int8_t* xe = x.row(t0 + t) + x.evenOffset(g);
            const __m256i ve = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe));
            const __m256i vo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe + 64));
            __m256i ve2 = ve, vo2 = vo;
            if constexpr (P == 2) {
                ve2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe + 128));
                vo2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe + 192));
            }
            const float sum = x.sums(t0 + t)[g];
            for (int r = 0; r < R; ++r) {
                const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(lo[r], ve), _mm256_maddubs_epi16(hi[r], vo));
                __m256i i = _mm256_madd_epi16(p, ones);
                if constexpr (P == 2) {
                    const __m256i p2 =
                        _mm256_add_epi16(_mm256_maddubs_epi16(lo[r], ve2), _mm256_maddubs_epi16(hi[r], vo2));
                    i = _mm256_add_epi32(_mm256_slli_epi32(i, 8), _mm256_madd_epi16(p2, ones));
                }
                const __m256 f = _mm256_cvtepi32_ps(i);
                acc[r][t] = _mm256_fmadd_ps(f, sv[r], acc[r][t]);
                bias[r][t] = std::fma(b[r], sum, bias[r][t]);
            }
        }
    }
    // Explicit multiply-adds: left to the compiler, they would be fused in some tile shapes
    // and not in others, and a token's result would depend on its place in the tiles.
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            out[static_cast<std::size_t>(t0 + t) * ld + r0 + r] = std::fma(hsum(acc[r][t]), x.scale(t0 + t), bias[r][t]);
}

template <ScaleType S, int P>
void matmulTyped(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    constexpr int kTokenBlock = 64;
    for (int tb = 0; tb < x.rows(); tb += kTokenBlock) {
        const int te = tb + kTokenBlock < x.rows() ? tb + kTokenBlock : x.rows();
        int r = rowBegin;
        for (; r + 2 <= rowEnd; r += 2) {
            int t = tb;
            for (; t + 2 <= te; t += 2)
                tile<S, P, 2, 2>(w, x, r, t, out, ld);
            if (t < te)
                tile<S, P, 2, 1>(w, x, r, t, out, ld);
        }
        for (; r < rowEnd; ++r)
            for (int t = tb; t < te; ++t)
                tile<S, P, 1, 1>(w, x, r, t, out, ld);
    }
}

void matmul(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
            std::size_t ld)
{
    if (x.layout() != ActivationLayout::Pairs)  // not what this table asks for
        return scalarKernels().matmul(w, x, rowBegin, rowEnd, out, ld);
    const bool bf16 = w.scaleType == ScaleType::BF16;
    if (x.planes() == 2)
        (bf16 ? matmulTyped<ScaleType::BF16, 2> : matmulTyped<ScaleType::F16, 2>)(w, x, rowBegin, rowEnd, out, ld);
    else
        (bf16 ? matmulTyped<ScaleType::BF16, 1> : matmulTyped<ScaleType::F16, 1>)(w, x, rowBegin, rowEnd, out, ld);
}

// One half-precision value with the F16C instruction.
inline float halfToFloat(uint16_t h)
{
    return _cvtsh_ss(h);
}

void axpyF16(float alpha, const uint16_t* x, float* y, int n)
{
    const __m256 a = _mm256_set1_ps(alpha);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(a, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))),
                                                _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += alpha * f16ToFloat(x[i]);
}

// The portable quantiser, softmax and gated activation: a small part of a step's work.
float quantizeRow(const float* x, int cols, int planes, ActivationLayout layout, int8_t* out, float* sums)
{
    return scalarKernels().quantizeRow(x, cols, planes, layout, out, sums);
}

void softmax(float* x, int n)
{
    scalarKernels().softmax(x, n);
}

void swiglu(float* gate, const float* up, std::size_t n)
{
    scalarKernels().swiglu(gate, up, n);
}

void toF16(const float* in, uint16_t* out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i)
        out[i] = floatToF16(in[i]);
}

void attention(const AttentionArgs& a)
{
    attentionBySpans(*avx2Kernels(), a);
}

const KernelTable kTable{"avx2-fma", matmul, ActivationLayout::Pairs, scoresPortable<halfToFloat>, mixByAxpy<axpyF16>, attention, softmax, swiglu, quantizeRow, toF16};

}  // namespace

const KernelTable* avx2Kernels()
{
    __builtin_cpu_init();
    // F16C through cpuid: clang (the fuzz build's compiler) has no "f16c" for __builtin_cpu_supports.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c)
        return &kTable;
    return nullptr;
}

}  // namespace llm
