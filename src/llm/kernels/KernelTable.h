#pragma once

#include <cstddef>
#include <cstdint>

#include "llm/kernels/PackedF32.h"
#include "llm/kernels/QuantMatrix.h"
#include "llm/kernels/QuantizedActivations.h"

namespace llm {

// Causal attention of consecutive tokens for the query heads that share one key/value head,
// over that head's cached keys and values (IEEE half precision, in blocks of positions).
struct AttentionArgs {
    const float* q;  // query head h of token t at q[t * stride + h * headDim]
    float* out;  // the result of the same query at the same place
    std::size_t stride;
    int tokens;
    int heads;
    int headDim;
    // token t is at position firstPosition + t and sees positions 0 .. firstPosition + t
    std::size_t firstPosition;
    // per block of blockSize positions: the keys transposed (value i of the key of position
    // b * blockSize + j at keyBlocks[b][i * blockSize + j]) and the values
    // (valueBlocks[b][j * headDim + i])
    const uint16_t* const* keyBlocks;
    const uint16_t* const* valueBlocks;
    int blockSize;
    float scale;  // the scores are scale * q . k
    // room for heads * (firstPosition + tokens) floats that attentionPerQuery works in
    float* scores;
};

// The compute kernels, one implementation per instruction set. The portable scalar
// table is the definition; the AVX2+FMA and AVX-512 (VNNI) ones must agree with it up
// to float rounding. kernels() picks the best one the CPU has, once.
struct KernelTable {
    const char* name;

    // out[t * outStride + r] = sum_c W[r, c] * x[t, c] for rows r in [rowBegin, rowEnd)
    // and every row t of x (the tokens), x in either layout.
    void (*matmul)(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
                   std::size_t outStride);
    // The layout matmul reads fastest when x holds several tokens (one token: Pairs).
    ActivationLayout tokensLayout;

    // Attention scores of `heads` query heads that share one key head, over the first `count`
    // cached keys (IEEE half precision) in blocks of blockSize positions, each block's keys
    // transposed: value i of the key of position j at keyBlocks[j / blockSize][i * blockSize +
    // j % blockSize]. out[h * outStride + j] = scale * sum_i q[h * headDim + i] * (key j)[i].
    void (*scoresF16)(const float* q, int heads, int headDim, const uint16_t* const* keyBlocks, int blockSize,
                      int count, float scale, float* out, std::size_t outStride);
    // The weighted sum of the first `count` cached values for the same heads, value i of
    // position j at valueBlocks[j / blockSize][(j % blockSize) * headDim + i]:
    //   out[h * headDim + i] += sum_j weights[h * weightStride + j] * (value j)[i].
    void (*mixF16)(const float* weights, std::size_t weightStride, int heads, int headDim,
                   const uint16_t* const* valueBlocks, int blockSize, int count, float* out);
    // out = softmax(scale * q . keys) . values for every query of the arguments: the
    // prompt's attention. The scores and weighted sums may round differently from
    // attentionPerQuery, but a query's result never depends on the other queries.
    void (*attention)(const AttentionArgs& a);
    // x[i] = e^(x[i] - max x) / sum_j e^(x[j] - max x), for n >= 1 values.
    void (*softmax)(float* x, int n);
    // gate[i] = silu(gate[i]) * up[i], silu(g) = g / (1 + e^-g).
    void (*swiglu)(float* gate, const float* up, std::size_t n);
    // Quantises one row of activations (cols a multiple of 64) into a row of
    // QuantizedActivations in the given layout (digit d of value c at out +
    // digitOffset(layout, c, d)), each group's unit of the low digit in scales[g] and the sum
    // its weights' bias multiplies in sums[g] (see QuantizedActivations). Leaves the bytes of
    // missing groups alone.
    void (*quantizeRow)(const float* x, int cols, ActivationLayout layout, int8_t* out, float* scales, float* sums);
    // out[i] = half(in[i]), rounded to nearest even.
    void (*toF16)(const float* in, uint16_t* out, int n);

    // The float32 products of the sentence encoder:
    //   out[i * ldc + j] = bias[j] + sum_d a[i * lda + d] * B(d, j)
    // for the rows i in [0, rows) of a and the columns j in [colBegin, colEnd) of B, colBegin a
    // multiple of PackedF32::kPanel; without a bias (null) the sum alone. The definition sums
    // over d in order; the SIMD tables fuse the multiply-adds and keep a column's sum in one lane.
    void (*productF32)(const float* a, std::size_t lda, int rows, const PackedF32& b, int colBegin, int colEnd,
                       const float* bias, float* out, std::size_t ldc);
    // x[i] = x[i] / 2 * (1 + erf(x[i] / sqrt(2))): the exact GELU, which BERT's layers use. The
    // SIMD tables approximate erf to within 2e-7.
    void (*gelu)(float* x, std::size_t n);
};

// The attention of AttentionArgs from the table's scoresF16, softmax and mixF16, each query
// on its own: the definition of the attention entry, and what generated tokens use (one
// query reads each cached key and value once; nothing to share).
void attentionPerQuery(const KernelTable& k, const AttentionArgs& a);
// The same results, bit for bit, for the few tokens of a pass with drafts: the scores of all
// their heads against the cached keys are worked out in one call (each score is a sum of its
// own, whatever heads go with it), so that each key is read once for all the tokens; the
// softmax and the weighted sum of the values stay per query, over its own positions.
// a.scores must have room for tokens * heads * (firstPosition + tokens + headDim) floats.
void attentionTogether(const KernelTable& k, const AttentionArgs& a);

const KernelTable& scalarKernels();
// nullptr when the CPU (or the compiler) lacks the instruction set.
const KernelTable* avx2Kernels();
const KernelTable* avx2VnniKernels();  // AVX2 with AVX-VNNI
const KernelTable* avx512Kernels();

// The table `name` names (scalar, avx2, avx2vnni or avx512), or the best one for this CPU when `name` is
// null or empty. Throws llm::Error for an unknown name or a table this CPU lacks: a forced
// table is never quietly replaced by another.
const KernelTable& chooseKernels(const char* name);

// The table for this process, chosen once: ONDREL_KERNELS=scalar|avx2|avx512 forces it
// (chooseKernels; a bad value throws on every call), otherwise the best for this CPU.
const KernelTable& kernels();

}  // namespace llm
