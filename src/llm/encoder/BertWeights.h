#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm/encoder/BertConfig.h"
#include "llm/kernels/PackedF32.h"

namespace llm {

class WeightFiles;

// A matrix of floats, either where the weight file lies (float32) or converted from half
// precision into `owned`.
struct FloatTable {
    const float* values = nullptr;
    std::vector<float> owned;
    int rows = 0;
    int cols = 0;

    const float* row(int r) const { return values + static_cast<std::size_t>(r) * cols; }
};

struct BertLayerWeights {
    PackedF32Matrix qkv;  // (hidden, 3 hidden): the query, key and value columns side by side
    std::vector<float> qkvBias;  // (3 hidden)
    PackedF32Matrix attentionOut;  // (hidden, hidden)
    std::vector<float> attentionOutBias;  // (hidden)
    std::vector<float> attentionNorm, attentionNormBias;  // (hidden)
    PackedF32Matrix intermediate;  // (hidden, intermediate)
    std::vector<float> intermediateBias;  // (intermediate)
    PackedF32Matrix output;  // (intermediate, hidden)
    std::vector<float> outputBias;  // (hidden)
    std::vector<float> outputNorm, outputNormBias;  // (hidden)
};

struct BertWeights {
    FloatTable words;  // (vocab, hidden)
    FloatTable positions;  // (max positions, hidden)
    FloatTable types;  // (type vocab, hidden)
    std::vector<float> embeddingNorm, embeddingNormBias;  // (hidden)
    std::vector<BertLayerWeights> layers;

    // Checks every tensor's shape and type and packs the matrices; `fingerprint` becomes a
    // hash of every value read. Throws llm::Error naming the tensor.
    static BertWeights read(const WeightFiles& files, const BertConfig& config, uint64_t& fingerprint);
};

}  // namespace llm
