// The float32 products and the GELU of the AVX2 tables (the sentence encoder's layers).
//
// A product is cut into tiles of up to 6 rows of a and one panel of B (16 columns, two
// vectors): 12 accumulators, the panel's row loaded once per step of the depth and each row's
// value broadcast. A panel is done for every row before the next.
#include "llm/kernels/KernelsAvx2.h"

namespace llm::avx2 {
namespace {

constexpr int kPanel = PackedF32::kPanel;
constexpr int kTileRows = 6;

// Stores the lanes of v below cols - col.
inline void storeColumns(float* p, __m256 v, int col, int cols)
{
    if (cols - col >= 8)
        _mm256_storeu_ps(p, v);
    else if (cols > col)
        _mm256_maskstore_ps(p, lanesBelow(col, cols), v);
}

inline __m256 loadColumns(const float* p, int col, int cols)
{
    if (cols - col >= 8)
        return _mm256_loadu_ps(p);
    if (cols > col)
        return _mm256_maskload_ps(p, lanesBelow(col, cols));
    return _mm256_setzero_ps();
}

template <int R>
void tile(const float* a, std::size_t lda, const float* panel, int depth, const float* bias, int col, int cols,
          float* out, std::size_t ldc)
{
    __m256 lo[R], hi[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
        lo[r] = hi[r] = _mm256_setzero_ps();
    for (int d = 0; d < depth; ++d) {
        const __m256 b0 = _mm256_loadu_ps(panel + static_cast<std::size_t>(d) * kPanel);
        const __m256 b1 = _mm256_loadu_ps(panel + static_cast<std::size_t>(d) * kPanel + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 x = _mm256_broadcast_ss(a + r * lda + d);
            lo[r] = _mm256_fmadd_ps(x, b0, lo[r]);
            hi[r] = _mm256_fmadd_ps(x, b1, hi[r]);
        }
    }
    const __m256 add0 = bias ? loadColumns(bias + col, col, cols) : _mm256_setzero_ps();
    const __m256 add1 = bias ? loadColumns(bias + col + 8, col + 8, cols) : _mm256_setzero_ps();
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        storeColumns(out + r * ldc + col, _mm256_add_ps(lo[r], add0), col, cols);
        storeColumns(out + r * ldc + col + 8, _mm256_add_ps(hi[r], add1), col + 8, cols);
    }
}

using Tile = void (*)(const float*, std::size_t, const float*, int, const float*, int, int, float*, std::size_t);

// By rows - 1.
constexpr Tile kTiles[kTileRows] = {tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

}  // namespace

void productF32(const float* a, std::size_t lda, int rows, const PackedF32& b, int colBegin, int colEnd,
                const float* bias, float* out, std::size_t ldc)
{
    for (int col = colBegin; col < colEnd; col += kPanel) {
        const float* panel = b.panel(col / kPanel);
        for (int row = 0; row < rows; row += kTileRows) {
            const int count = rows - row < kTileRows ? rows - row : kTileRows;
            kTiles[count - 1](a + row * lda, lda, panel, b.depth, bias, col, colEnd, out + row * ldc, ldc);
        }
    }
}

void gelu(float* x, std::size_t n)
{
    // As the AVX-512 table: 1 + erf(v / sqrt 2) from the Chebyshev fit of erfc in Numerical Recipes.
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (std::size_t i = 0; i < n; i += 8) {
        const int count = static_cast<int>(n - i < 8 ? n - i : 8);
        const __m256 v = loadColumns(x + i, 0, count);
        const __m256 z = _mm256_andnot_ps(sign, _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f)));
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(half, z, one));
        __m256 p = _mm256_set1_ps(0.17087277f);
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.82215223f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.48851587f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.13520398f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.27886807f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.18628806f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.09678418f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.37409196f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.00002368f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.26551223f));
        // Past z = 9.25 erfc(z) is below the smallest normal float, where this exp stops (e^-87): 0.
        const __m256 erfc = _mm256_and_ps(_mm256_mul_ps(t, expPs(_mm256_fnmadd_ps(z, z, p))),
                                          _mm256_cmp_ps(z, _mm256_set1_ps(9.25f), _CMP_LT_OQ));
        const __m256 positive = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ);
        const __m256 sum = _mm256_blendv_ps(erfc, _mm256_sub_ps(two, erfc), positive);
        storeColumns(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), sum), 0, count);
    }
}

}  // namespace llm::avx2
