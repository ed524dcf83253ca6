// The AVX-512 product for many tokens (a prompt step): each block of 16 groups of a weight
// row is unpacked once into the lane layout and meets the tokens' activations in register
// tiles of VNNI int8 dot products (vpdpbusd).
// Measure with: build/bench/llm/core/llm_core_bench --benchmark_filter='/table:2/tokens:512/'
// and on the whole model: build/src/cli/ondrel-cli bench --model <3B-shaped model> -t 2 -p 512 -n 16
#include "llm/kernels/KernelsAvx512.h"
#include "llm/kernels/LaneBlocks.h"

namespace llm::avx512 {
namespace {

// One block of 16 groups of one weight row, unpacked for the products with many tokens in
// the lane layout of QuantizedActivations: vector k < 8 holds in lane j the low nibbles of
// bytes 4k .. 4k + 3 of group j's weights, vector 8 + k their high nibbles; the groups'
// scales and biases are in the lanes of the same groups.
struct alignas(64) LaneBlock512 {
    __m512i values[16];
    __m512 scale;
    __m512 bias;
};

// The three steps of the transpose in unpackBlock, as _mm512_permutex2var_epi32 indices.
// Word w of group g starts in vector g / 2, lane 8 (g % 2) + w; each step pairs the vectors
// that differ in one bit of g and trades that bit for a bit of w (kept: the value of the
// traded bit of w, 0 or 1, that the output vector of the pair takes), until word w of group
// g is in vector w, lane g. Writing a lane's bits high to low:
// - step 1 trades g3 for w2: lanes (g3 g0 w1 w0) from lanes (g0 w2 w1 w0);
// - step 2 trades g2 for w1: lanes (g3 g2 g0 w0) from lanes (g3 g0 w1 w0);
// - step 3 trades g1 for w0: lanes (g3 g2 g1 g0) from lanes (g3 g2 g0 w0).
struct TransposeSteps {
    int32_t index[3][2][16];
};

constexpr TransposeSteps transposeSteps()
{
    TransposeSteps s{};
    for (int kept = 0; kept < 2; ++kept)
        for (int lane = 0; lane < 16; ++lane) {
            const int b3 = lane >> 3 & 1, b2 = lane >> 2 & 1, b1 = lane >> 1 & 1, b0 = lane & 1;
            s.index[0][kept][lane] = b3 << 4 | b2 << 3 | kept << 2 | b1 << 1 | b0;
            s.index[1][kept][lane] = b2 << 4 | b3 << 3 | b1 << 2 | kept << 1 | b0;
            s.index[2][kept][lane] = b1 << 4 | b3 << 3 | b2 << 2 | b0 << 1 | kept;
        }
    return s;
}

alignas(64) constexpr TransposeSteps kTranspose = transposeSteps();

// Block b of row r into `out`; the lanes of groups past the row's end are zero.
template <ScaleType S>
void unpackBlock(const QuantMatrix& w, int r, int b, LaneBlock512& out)
{
    const int n = w.groups() - kBlockGroups * b < kBlockGroups ? w.groups() - kBlockGroups * b : kBlockGroups;
    const uint32_t* groupWords = w.rowWords(r) + kBlockWeightWords * b;
    // v[i]: the 8 words of groups 2i and 2i + 1
    __m512i v[8];
    for (int i = 0; i < 8; ++i) {
        const __mmask16 present = static_cast<__mmask16>((2 * i < n ? 0x00ff : 0) | (2 * i + 1 < n ? 0xff00 : 0));
        v[i] = _mm512_maskz_loadu_epi32(present, groupWords + 2 * kGroupWords * i);
    }
    for (int step = 0; step < 3; ++step) {
        const int bit = 4 >> step;  // the bit of the vector's index that pairs them
        const __m512i keep0 = _mm512_load_si512(kTranspose.index[step][0]);
        const __m512i keep1 = _mm512_load_si512(kTranspose.index[step][1]);
        for (int i = 0; i < 8; ++i)
            if (!(i & bit)) {
                const __m512i a = v[i], c = v[i | bit];
                v[i] = _mm512_permutex2var_epi32(a, keep0, c);
                v[i | bit] = _mm512_permutex2var_epi32(a, keep1, c);
            }
    }
    const __m512i mask = _mm512_set1_epi8(0x0f);
    for (int k = 0; k < 8; ++k) {
        out.values[k] = _mm512_and_si512(v[k], mask);
        out.values[8 + k] = _mm512_and_si512(_mm512_srli_epi16(v[k], 4), mask);
    }
    out.scale = loadHalf16<S>(w.rowScales(r) + kBlockGroups * b, n);
    out.bias = loadHalf16<S>(w.rowBiases(r) + kBlockGroups * b, n);
}

// Lane i of the result is the sum of the lanes of v[i].
inline __m512 sumEach(const __m512* v)
{
    __m512 s8[8], s4[4], s2[2];
    for (int j = 0; j < 8; ++j)
        s8[j] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * j], v[2 * j + 1]), _mm512_unpackhi_ps(v[2 * j], v[2 * j + 1]));
    for (int j = 0; j < 4; ++j) {
        const __m512d a = _mm512_castps_pd(s8[2 * j]), b = _mm512_castps_pd(s8[2 * j + 1]);
        s4[j] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
    }
    for (int j = 0; j < 2; ++j)
        s2[j] = _mm512_add_ps(_mm512_shuffle_f32x4(s4[2 * j], s4[2 * j + 1], 0x88),
                              _mm512_shuffle_f32x4(s4[2 * j], s4[2 * j + 1], 0xdd));
    return _mm512_add_ps(_mm512_shuffle_f32x4(s2[0], s2[1], 0x88), _mm512_shuffle_f32x4(s2[0], s2[1], 0xdd));
}

// Block b of R unpacked rows (r0 ..) times tokens t0 .. t0 + T - 1, written to out for
// the first block and added for the others.
// Each of the R x T products keeps its 16 groups in the 16 lanes of one integer
// accumulator through all 16 x 2 dot products of the block (the high digits' sums times 256
// plus the low digits'), then takes its scales and biases in one float multiply-add each.
template <int R, int T>
void laneTile(const LaneBlock512* u, const QuantizedActivations& x, int b, int r0, int t0, float* out, std::size_t ld)
{
    const int8_t* xr[T];
    for (int t = 0; t < T; ++t)
        xr[t] = x.row(t0 + t) + b * QuantizedActivations::kBlockBytes;
    __m512i acc[R][T];
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            acc[r][t] = _mm512_setzero_si512();
    auto plane = [&](const LaneBlock512* weights, std::size_t offset) {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
            __m512i a[T];
            for (int t = 0; t < T; ++t)
                a[t] = _mm512_load_si512(xr[t] + offset + kVectorBytes * k);
            for (int r = 0; r < R; ++r) {
                const __m512i wv = _mm512_load_si512(&weights[r].values[k]);
                for (int t = 0; t < T; ++t)
                    acc[r][t] = _mm512_dpbusd_epi32(acc[r][t], wv, a[t]);
            }
        }
    };
    plane(u, 0);
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            acc[r][t] = _mm512_slli_epi32(acc[r][t], 8);
    // The same weights through a pointer the compiler cannot see through: otherwise it keeps
    // the high digits' weight vectors for the low ones, runs out of registers and spills in
    // the loop.
    const LaneBlock512* again = u;
    asm("" : "+r"(again));
    plane(again, QuantizedActivations::kLanePlaneBytes);
    // f[t * R + r] = lanes of the block's part of the product: scale * xscale * dot + bias *
    // sum, each group with its own xscale
    const __mmask16 present = headLanes(kBlockGroups * b, x.groups());
    __m512 f[16];
    for (int t = 0; t < T; ++t) {
        const __m512 sums = _mm512_maskz_loadu_ps(present, x.sums(t0 + t) + kBlockGroups * b);
        const __m512 xscale = _mm512_maskz_loadu_ps(present, x.groupScales(t0 + t) + kBlockGroups * b);
        for (int r = 0; r < R; ++r)
            f[t * R + r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[r][t]), _mm512_mul_ps(u[r].scale, xscale),
                                           _mm512_mul_ps(u[r].bias, sums));
    }
    for (int i = R * T; i < 16; ++i)
        f[i] = _mm512_setzero_ps();
    alignas(64) float parts[16];
    _mm512_store_ps(parts, sumEach(f));
    for (int t = 0; t < T; ++t) {
        float* o = out + static_cast<std::size_t>(t0 + t) * ld + r0;
        if constexpr (R == 4)
            _mm_storeu_ps(o, b == 0 ? _mm_load_ps(parts + 4 * t) : _mm_add_ps(_mm_load_ps(parts + 4 * t), _mm_loadu_ps(o)));
        else
            for (int r = 0; r < R; ++r)
                o[r] = parts[t * R + r] + (b == 0 ? 0.0f : o[r]);
    }
}

// The tiles of the products with many tokens: 4 rows times 4 tokens, 16 accumulators
// (wider tiles, 4 x 5 and 4 x 6, ran slower in the benchmarks named at the top).
constexpr int kTileRows = 4;
constexpr int kTileTokens = 4;

template <int R>
void laneTiles(const LaneBlock512* u, const QuantizedActivations& x, int b, int r0, int t0, int n, float* out,
               std::size_t ld)
{
    static_assert(kTileTokens == 4);
    switch (n) {
    case 4: laneTile<R, 4>(u, x, b, r0, t0, out, ld); break;
    case 3: laneTile<R, 3>(u, x, b, r0, t0, out, ld); break;
    case 2: laneTile<R, 2>(u, x, b, r0, t0, out, ld); break;
    case 1: laneTile<R, 1>(u, x, b, r0, t0, out, ld); break;
    default: break;
    }
}

// The product with activations in the lane layout, block by block of 16 groups
// (LaneBlocks.h).
template <ScaleType S>
void matmulTyped(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    walkLaneBlocks<LaneBlock512, kTileRows, kTileTokens>(
        w, x, rowBegin, rowEnd, [&](int r, int b, LaneBlock512& block) { unpackBlock<S>(w, r, b, block); },
        [&](const LaneBlock512* rows, int b, int r, int t, int n, int rowCount) {
            if (rowCount == kTileRows)
                laneTiles<kTileRows>(rows, x, b, r, t, n, out, ld);
            else
                laneTiles<1>(rows, x, b, r, t, n, out, ld);
        });
}

}  // namespace

void matmulLanes(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                 std::size_t ld)
{
    withScaleType(w, [&](auto s) { matmulTyped<decltype(s)::value>(w, x, rowBegin, rowEnd, out, ld); });
}

}  // namespace llm::avx512
