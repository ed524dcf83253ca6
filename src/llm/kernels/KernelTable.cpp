/*
 * Picks the kernel table for the process and builds the attention entry from a table's scoresF16,
 * softmax and mixF16. Both attention functions score the queries, normalise each query's scores in
 * place in a.scores, and use them as weights for the sum of the values. They differ in whether the
 * keys are scored token by token or for all the tokens in one call.
 */
#include "llm/kernels/KernelTable.h"

#include "llm/Error.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace llm {

const KernelTable& chooseKernels(const char* name)
{
    // A string_view must not be built from a null pointer, so an unset variable becomes the empty
    // name.
    const std::string_view forced = name ? name : "";
    if (forced.empty()) {
        if (const KernelTable* best = avx512Kernels())
            return *best;
        // Asked before plain AVX2, because a CPU with AVX-VNNI passes the AVX2 test too and would
        // never get this table.
        if (const KernelTable* better = avx2VnniKernels())
            return *better;
        if (const KernelTable* good = avx2Kernels())
            return *good;
        return scalarKernels();
    }
    const KernelTable* table = nullptr;
    if (forced == "scalar")
        table = &scalarKernels();
    else if (forced == "avx2")
        table = avx2Kernels();
    else if (forced == "avx2vnni")
        table = avx2VnniKernels();
    else if (forced == "avx512")
        table = avx512Kernels();
    else
        throw Error("ONDREL_KERNELS=" + std::string(forced) + " names no kernel table (scalar, avx2, avx2vnni or avx512)");
    // Unknown names have already thrown, so null here means a known table that this CPU lacks.
    if (!table)
        throw Error("ONDREL_KERNELS=" + std::string(forced) + " asks for kernels this processor does not have");
    return *table;
}

void attentionPerQuery(const KernelTable& k, const AttentionArgs& a)
{
    for (int t = 0; t < a.tokens; ++t) {
        // With firstPosition 10, token 2 sees 13 positions, 0 to 12. The score rows are packed at
        // this count, and each token overwrites the previous one's.
        const std::size_t count = a.firstPosition + t + 1;
        float* scores = a.scores;  // (heads, count)
        const float* q = a.q + static_cast<std::size_t>(t) * a.stride;
        float* o = a.out + static_cast<std::size_t>(t) * a.stride;
        k.scoresF16(q, a.heads, a.headDim, a.keyBlocks, a.blockSize, static_cast<int>(count), a.scale, scores, count);
        for (int h = 0; h < a.heads; ++h)
            k.softmax(scores + h * count, static_cast<int>(count));
        // mixF16 adds to its output, so the row has to start at zero.
        std::fill(o, o + static_cast<std::size_t>(a.heads) * a.headDim, 0.0f);
        k.mixF16(scores, count, a.heads, a.headDim, a.valueBlocks, a.blockSize, static_cast<int>(count), o);
    }
}

void attentionTogether(const KernelTable& k, const AttentionArgs& a)
{
    const int rows = a.tokens * a.heads;
    const std::size_t all = a.firstPosition + a.tokens;
    const std::size_t hd = static_cast<std::size_t>(a.headDim);
    float* scores = a.scores;  // (rows, all)
    // scoresF16 expects its queries headDim apart, while tokens lie a.stride apart, so they are
    // copied behind the scores. With 3 tokens, 2 heads and firstPosition 10, the scores take 6 *
    // 13 floats and the queries start at float 78.
    float* q = a.scores + static_cast<std::size_t>(rows) * all;  // (rows, headDim): the queries side by side
    for (int t = 0; t < a.tokens; ++t)
        std::copy_n(a.q + static_cast<std::size_t>(t) * a.stride, static_cast<std::size_t>(a.heads) * hd,
                    q + static_cast<std::size_t>(t) * a.heads * hd);
    k.scoresF16(q, rows, a.headDim, a.keyBlocks, a.blockSize, static_cast<int>(all), a.scale, scores, all);
    for (int t = 0; t < a.tokens; ++t) {
        // Earlier tokens were also scored against later positions. Limiting softmax and mixF16 to
        // count keeps those out: in the example above, token 1 uses the first 12 of the 13 scores
        // in its rows, which stay 13 apart.
        const std::size_t count = a.firstPosition + t + 1;
        float* weights = scores + static_cast<std::size_t>(t) * a.heads * all;
        float* o = a.out + static_cast<std::size_t>(t) * a.stride;
        for (int h = 0; h < a.heads; ++h)
            k.softmax(weights + h * all, static_cast<int>(count));
        std::fill(o, o + static_cast<std::size_t>(a.heads) * hd, 0.0f);
        k.mixF16(weights, all, a.heads, a.headDim, a.valueBlocks, a.blockSize, static_cast<int>(count), o);
    }
}

const KernelTable& kernels()
{
    // A throwing initialiser leaves the static unset, so every call reports the bad value.
    static const KernelTable& chosen = chooseKernels(std::getenv("ONDREL_KERNELS"));
    return chosen;
}

}  // namespace llm
