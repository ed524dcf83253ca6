#pragma once

#include <cstdint>
#include <vector>

#include "llm/kernels/QuantMatrix.h"
#include "llm/model/ModelConfig.h"

namespace llm {

class WeightFiles;

// A norm weight, converted to floats from the stored BF16, F16 or F32 once at load (a few
// kilobytes a layer), so that every normalised row is a plain product.
struct NormWeight {
    std::vector<float> values;
};

struct LayerWeights {
    NormWeight attnNorm;  // (dim)
    QuantMatrix wq;  // (heads * head_dim, dim)
    QuantMatrix wk;  // (kv_heads * head_dim, dim)
    QuantMatrix wv;  // (kv_heads * head_dim, dim)
    QuantMatrix wo;  // (dim, heads * head_dim)
    NormWeight ffnNorm;  // (dim)
    QuantMatrix wGate;  // (ffn, dim)
    QuantMatrix wUp;  // (ffn, dim)
    QuantMatrix wDown;  // (dim, ffn)
};

// Every weight of a Llama 3 model, as read-only views into the mapped files.
struct LlamaWeights {
    QuantMatrix embedding;  // (vocab, dim), also the output projection when tied
    std::vector<LayerWeights> layers;
    NormWeight finalNorm;  // (dim)
    QuantMatrix output;  // (vocab, dim): lm_head, or the embedding when tied

    // Finds and checks every tensor the configuration needs: present, of the expected
    // type and shape, scales and biases of one type. Throws llm::Error naming the tensor.
    static LlamaWeights bind(const WeightFiles& files, const ModelConfig& config);
};

}  // namespace llm
