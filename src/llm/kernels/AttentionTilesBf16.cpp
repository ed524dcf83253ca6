// The prompt's attention with the AVX-512 bfloat16 dot product (vdpbf16ps: pairs of
// bfloat16 products summed into float lanes), in tiles of queries times cached positions.
// Built with AVX-512 BF16 flags; the AVX-512 table uses it only when the CPU has them.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "llm/kernels/AttentionTilesBf16.h"
#include "llm/kernels/KernelsAvx512.h"
#include "llm/kernels/ScratchMemory.h"

namespace llm::avx512 {
namespace {

// Queries of one tile, and of the blocks of its products: 6 queries times 4 stripes of 16
// positions of the scores, or 12 queries times 32 values of the weighted sums, fill 24 of
// the 32 vector registers.
constexpr int kTileQueries = 24;
constexpr int kScoreQueries = 6, kScoreStripes = 4;
constexpr int kMixQueries = 12;

// Puts bfloat16 a_j (lanes 0-15 of the pair) and b_j (lanes 16-31) side by side:
// lane 2j takes a_j, lane 2j + 1 takes b_j.
alignas(64) constexpr uint16_t kInterleave[32] = {0, 16, 1, 17, 2,  18, 3,  19, 4,  20, 5,  21, 6,  22, 7,  23,
                                                  8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};

// 16 halves at p (n < 16: the first n, zeros after) as floats.
inline __m512 loadHalves(const uint16_t* p, int n)
{
    const __mmask16 m = n >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << n) - 1);
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
}

// 16 pairs (a_j, b_j) in bfloat16, rounded to nearest even.
inline __m512i interleavedPairs(__m512 a, __m512 b, __m512i order)
{
    return _mm512_permutexvar_epi16(order, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(b, a)));
}

// The cached keys and values of positions [0, count) in the layouts of the tiles, with
// zeros past count (a zero weight times a zero value adds nothing; times whatever a block
// holds past its last position, it could add a NaN):
// - keys: per stripe of 16 positions and pair of key values p, 16 pairs (value 2p,
//   value 2p + 1) of the stripe's positions: one vector per step of the scores;
// - values: per 16 values of the head and pair of positions, the 16 values of both
//   positions side by side: one vector per step of the weighted sums.
// 32 bfloat16, one vector.
struct alignas(64) Line {
    uint16_t h[32];
};

struct ConvertedCache {
    Line* keys = nullptr;  // [stripe][pair]
    Line* values = nullptr;  // [16 values][pair of positions]
    int pairs = 0;  // key value pairs: headDim / 2
    std::size_t positionPairs = 0;

    void fill(const AttentionArgs& a, std::size_t count)
    {
        const int hd = a.headDim;
        const __m512i order = _mm512_load_si512(kInterleave);
        pairs = hd / 2;
        const std::size_t stripes = (count + 15) / 16;
        keys = static_cast<Line*>(threadScratch(0, stripes * pairs * sizeof(Line)));
        for (std::size_t s = 0; s < stripes; ++s) {
            const std::size_t first = 16 * s;
            const uint16_t* k = a.keyBlocks[first / a.blockSize] + first % a.blockSize;
            const int n = static_cast<int>(std::min<std::size_t>(16, count - first));
            for (int p = 0; p < pairs; ++p)
                _mm512_store_si512(keys[s * pairs + p].h,
                                   interleavedPairs(loadHalves(k + 2 * p * a.blockSize, n),
                                                    loadHalves(k + (2 * p + 1) * a.blockSize, n), order));
        }
        positionPairs = (count + 1) / 2;
        const int vectors = hd / 16;
        values = static_cast<Line*>(threadScratch(1, positionPairs * vectors * sizeof(Line)));
        for (std::size_t jp = 0; jp < positionPairs; ++jp) {
            const std::size_t j = 2 * jp;
            const uint16_t* v0 = a.valueBlocks[j / a.blockSize] + j % a.blockSize * hd;
            const bool second = j + 1 < count;
            for (int d = 0; d < vectors; ++d) {
                const __m512 x0 = loadHalves(v0 + 16 * d, 16);
                const __m512 x1 = second ? loadHalves(v0 + hd + 16 * d, 16) : _mm512_setzero_ps();
                _mm512_store_si512(values[d * positionPairs + jp].h, interleavedPairs(x0, x1, order));
            }
        }
    }
};

// kScoreQueries queries (their pairs of values in bfloat16, qPairs[q * pairs + p]) against S
// stripes of keys from `keys` on: scale * q . k into scores[q * stride + 16 s + lane]. Each
// step takes S key vectors and kScoreQueries query pairs for S x kScoreQueries products, so
// that loads do not outnumber them.
template <int S>
void scoreBlock(const uint32_t* qPairs, const Line* keys, int pairs, __m512 scale, float* scores, std::size_t stride)
{
    __m512 acc[kScoreQueries][S];
    for (int q = 0; q < kScoreQueries; ++q)
        for (int st = 0; st < S; ++st)
            acc[q][st] = _mm512_setzero_ps();
    for (int p = 0; p < pairs; ++p) {
        __m512bh kv[S];
        for (int st = 0; st < S; ++st)
            kv[st] = reinterpret_cast<__m512bh>(_mm512_load_si512(keys[st * pairs + p].h));
        for (int q = 0; q < kScoreQueries; ++q) {
            const __m512bh qq = reinterpret_cast<__m512bh>(_mm512_set1_epi32(static_cast<int>(qPairs[q * pairs + p])));
            for (int st = 0; st < S; ++st)
                acc[q][st] = _mm512_dpbf16_ps(acc[q][st], qq, kv[st]);
        }
    }
    for (int q = 0; q < kScoreQueries; ++q)
        for (int st = 0; st < S; ++st)
            _mm512_storeu_ps(scores + q * stride + 16 * st, _mm512_mul_ps(acc[q][st], scale));
}

// Scores of the tile's queries against the stripes [0, stripes): scale * q . k into
// scores[q * stride + 16 s + lane]. A group of stripes serves every query of the tile while
// its keys are in the L1 cache.
void tileScores(const uint32_t* qPairs, const ConvertedCache& cache, std::size_t stripes, float scale, float* scores,
                std::size_t stride)
{
    const int pairs = cache.pairs;
    const __m512 s = _mm512_set1_ps(scale);
    std::size_t st = 0;
    for (; st + kScoreStripes <= stripes; st += kScoreStripes)
        for (int q = 0; q < kTileQueries; q += kScoreQueries)
            scoreBlock<kScoreStripes>(qPairs + q * pairs, cache.keys + st * pairs, pairs, s,
                                      scores + q * stride + 16 * st, stride);
    for (; st < stripes; ++st)
        for (int q = 0; q < kTileQueries; q += kScoreQueries)
            scoreBlock<1>(qPairs + q * pairs, cache.keys + st * pairs, pairs, s, scores + q * stride + 16 * st, stride);
}

// A query's softmax weights over its n >= 1 scores, unnormalised: e^(x_j - max x) into w in
// bfloat16. Returns 1 / sum_j e^(x_j - max x), by which the weighted sums are multiplied
// (one product per value of the head instead of one per position).
float expWeights(const float* x, int n, uint16_t* w)
{
    const __m512 m = maxOf(x, n);
    __m512 sum = _mm512_setzero_ps();
    int j = 0;
    for (; j + 32 <= n; j += 32) {
        const __m512 e0 = expPs(_mm512_sub_ps(_mm512_loadu_ps(x + j), m));
        const __m512 e1 = expPs(_mm512_sub_ps(_mm512_loadu_ps(x + j + 16), m));
        sum = _mm512_add_ps(sum, _mm512_add_ps(e0, e1));
        _mm512_storeu_si512(w + j, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(e1, e0)));
    }
    for (; j < n; j += 16) {
        const __mmask16 lanes = headLanes(j, n);
        const __m512 e = _mm512_maskz_mov_ps(lanes, expPs(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, x + j), m)));
        sum = _mm512_add_ps(sum, e);
        _mm256_mask_storeu_epi16(w + j, lanes, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(e)));
    }
    return 1.0f / _mm512_reduce_add_ps(sum);
}

// The weighted sums of kMixQueries queries (weights in bfloat16, weights[q * stride + j],
// zero past each query's last position) over the position pairs [0, pairs), 32 values of
// the head (vectors d, d + 1) at a time, times norms[q], into out[q][16 d ..].
void tileMix(const uint16_t* weights, std::size_t stride, const float* norms, const ConvertedCache& cache,
             std::size_t pairs, int d, float* const* out)
{
    __m512 acc[kMixQueries][2];
    for (int q = 0; q < kMixQueries; ++q)
        acc[q][0] = acc[q][1] = _mm512_setzero_ps();
    const Line* v0 = cache.values + d * cache.positionPairs;
    const Line* v1 = v0 + cache.positionPairs;
    for (std::size_t jp = 0; jp < pairs; ++jp) {
        const __m512bh a = reinterpret_cast<__m512bh>(_mm512_load_si512(v0[jp].h));
        const __m512bh b = reinterpret_cast<__m512bh>(_mm512_load_si512(v1[jp].h));
        for (int q = 0; q < kMixQueries; ++q) {
            uint32_t w;
            std::memcpy(&w, weights + q * stride + 2 * jp, sizeof w);
            const __m512bh wv = reinterpret_cast<__m512bh>(_mm512_set1_epi32(static_cast<int>(w)));
            acc[q][0] = _mm512_dpbf16_ps(acc[q][0], wv, a);
            acc[q][1] = _mm512_dpbf16_ps(acc[q][1], wv, b);
        }
    }
    for (int q = 0; q < kMixQueries; ++q)
        if (out[q]) {
            const __m512 norm = _mm512_set1_ps(norms[q]);
            _mm512_storeu_ps(out[q] + 16 * d, _mm512_mul_ps(acc[q][0], norm));
            _mm512_storeu_ps(out[q] + 16 * d + 16, _mm512_mul_ps(acc[q][1], norm));
        }
}

}  // namespace

bool attentionTilesFit(const AttentionArgs& a)
{
    return a.headDim % 32 == 0 && a.blockSize % 16 == 0;
}

void attentionTilesBf16(const AttentionArgs& a)
{
    const int hd = a.headDim, pairs = hd / 2;
    const std::size_t count = a.firstPosition + a.tokens;  // positions the last token sees
    ConvertedCache cache;
    cache.fill(a, count);

    const std::size_t stride = (count + 31) / 32 * 32;
    auto* scores = static_cast<float*>(threadScratch(2, kTileQueries * stride * sizeof(float)));
    auto* weights = static_cast<uint16_t*>(threadScratch(3, kTileQueries * stride * sizeof(uint16_t)));
    const std::size_t qPairCount = static_cast<std::size_t>(kTileQueries) * pairs;
    auto* qPairs = static_cast<uint32_t*>(threadScratch(4, qPairCount * sizeof(uint32_t)));

    const int queries = a.tokens * a.heads;  // query i: token i / heads, head i % heads
    for (int q0 = 0; q0 < queries; q0 += kTileQueries) {
        const int n = std::min(kTileQueries, queries - q0);
        const std::size_t seen = a.firstPosition + (q0 + n - 1) / a.heads + 1;  // by the tile's last query
        float* out[kTileQueries] = {};
        std::size_t positions[kTileQueries] = {};
        std::fill(qPairs, qPairs + qPairCount, 0u);
        for (int i = 0; i < n; ++i) {
            const int t = (q0 + i) / a.heads, h = (q0 + i) % a.heads;
            const std::size_t at = static_cast<std::size_t>(t) * a.stride + static_cast<std::size_t>(h) * hd;
            out[i] = a.out + at;
            positions[i] = a.firstPosition + t + 1;
            for (int c = 0; c < hd; c += 32)
                _mm512_storeu_si512(qPairs + i * pairs + c / 2,
                                    reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(_mm512_loadu_ps(a.q + at + c + 16),
                                                                                  _mm512_loadu_ps(a.q + at + c))));
        }
        tileScores(qPairs, cache, (seen + 15) / 16, a.scale, scores, stride);
        // each query's weights over the positions it sees, in bfloat16, zeros after
        const std::size_t seenPairs = (seen + 1) / 2;
        float norms[kTileQueries] = {};
        for (int i = 0; i < kTileQueries; ++i) {
            uint16_t* w = weights + i * stride;
            std::size_t j = 0;
            if (i < n) {
                norms[i] = expWeights(scores + i * stride, static_cast<int>(positions[i]), w);
                j = positions[i];
            }
            std::fill(w + j, w + 2 * seenPairs, static_cast<uint16_t>(0));
        }
        for (int m0 = 0; m0 < n; m0 += kMixQueries)
            for (int d = 0; d < hd / 16; d += 2)
                tileMix(weights + m0 * stride, stride, norms + m0, cache, seenPairs, d, out + m0);
    }
}

}  // namespace llm::avx512
