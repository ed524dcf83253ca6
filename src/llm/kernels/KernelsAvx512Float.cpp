// The float32 products and the GELU of the AVX-512 table (the sentence encoder's layers).
//
// A product is cut into tiles of up to 12 rows of a and two panels of B (32 columns): 24
// accumulators, the two panels' rows loaded once per step of the depth and each row's value
// broadcast from memory. A column block is done for every row before the next, so that its
// panels stay in the near caches while the rows stream past.
#include "llm/kernels/KernelsAvx512.h"

namespace llm::avx512 {
namespace {

constexpr int kPanel = PackedF32::kPanel;
constexpr int kTileRows = 12;

inline __mmask16 columnLanes(int col, int cols)
{
    return headLanes(col, cols);
}

template <int R, int N>
void tile(const float* a, std::size_t lda, const float* panels, std::size_t panelStride, int depth, const float* bias,
          int col, int cols, float* out, std::size_t ldc)
{
    __m512 acc[R][N];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int n = 0; n < N; ++n)
            acc[r][n] = _mm512_setzero_ps();
    for (int d = 0; d < depth; ++d) {
        __m512 b[N];
#pragma GCC unroll 2
        for (int n = 0; n < N; ++n)
            b[n] = _mm512_loadu_ps(panels + n * panelStride + static_cast<std::size_t>(d) * kPanel);
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[r * lda + d]);
#pragma GCC unroll 2
            for (int n = 0; n < N; ++n)
                acc[r][n] = _mm512_fmadd_ps(x, b[n], acc[r][n]);
        }
    }
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        const int c = col + n * kPanel;
        const __mmask16 lanes = columnLanes(c, cols);
        const __m512 add = bias ? _mm512_maskz_loadu_ps(lanes, bias + c) : _mm512_setzero_ps();
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r)
            _mm512_mask_storeu_ps(out + r * ldc + c, lanes, _mm512_add_ps(acc[r][n], add));
    }
}

using Tile = void (*)(const float*, std::size_t, const float*, std::size_t, int, const float*, int, int, float*,
                      std::size_t);

// By rows - 1.
constexpr Tile kTwoPanels[kTileRows] = {tile<1, 2>, tile<2, 2>, tile<3, 2>, tile<4, 2>,  tile<5, 2>,  tile<6, 2>,
                                        tile<7, 2>, tile<8, 2>, tile<9, 2>, tile<10, 2>, tile<11, 2>, tile<12, 2>};
constexpr Tile kOnePanel[kTileRows] = {tile<1, 1>, tile<2, 1>, tile<3, 1>, tile<4, 1>,  tile<5, 1>,  tile<6, 1>,
                                       tile<7, 1>, tile<8, 1>, tile<9, 1>, tile<10, 1>, tile<11, 1>, tile<12, 1>};

}  // namespace

void productF32(const float* a, std::size_t lda, int rows, const PackedF32& b, int colBegin, int colEnd,
                const float* bias, float* out, std::size_t ldc)
{
    const std::size_t panelStride = static_cast<std::size_t>(b.depth) * kPanel;
    for (int col = colBegin; col < colEnd; col += 2 * kPanel) {
        const bool two = colEnd - col > kPanel;
        const float* panels = b.panel(col / kPanel);
        for (int row = 0; row < rows; row += kTileRows) {
            const int count = rows - row < kTileRows ? rows - row : kTileRows;
            const Tile run = two ? kTwoPanels[count - 1] : kOnePanel[count - 1];
            run(a + row * lda, lda, panels, panelStride, b.depth, bias, col, colEnd, out + row * ldc, ldc);
        }
    }
}

void gelu(float* x, std::size_t n)
{
    // 1 + erf(v / sqrt 2) = erfc(-v / sqrt 2), from the Chebyshev fit of erfc(z) for z >= 0 in
    // Numerical Recipes (relative error below 1.2e-7): erfc(z) = t e^(-z^2 + P(t)), t = 1 / (1 + z / 2),
    // and erfc(-z) = 2 - erfc(z).
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f);
    for (std::size_t i = 0; i < n; i += 16) {
        const __mmask16 lanes = headLanes(0, static_cast<int>(n - i < 16 ? n - i : 16));
        const __m512 v = _mm512_maskz_loadu_ps(lanes, x + i);
        const __m512 z = _mm512_abs_ps(_mm512_mul_ps(v, _mm512_set1_ps(0.70710678118654752f)));
        const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(half, z, one));
        __m512 p = _mm512_set1_ps(0.17087277f);
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.82215223f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.48851587f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.13520398f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.27886807f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.18628806f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.09678418f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.37409196f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.00002368f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.26551223f));
        const __m512 erfc = _mm512_mul_ps(t, expPs(_mm512_fnmadd_ps(z, z, p)));
        const __mmask16 positive = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GE_OQ);
        const __m512 sum = _mm512_mask_sub_ps(erfc, positive, two, erfc);  // 1 + erf(v / sqrt 2)
        _mm512_mask_storeu_ps(x + i, lanes, _mm512_mul_ps(_mm512_mul_ps(half, v), sum));
    }
}

}  // namespace llm::avx512
