#pragma once

#include <cstdint>
#include <vector>

#include "llm/kernels/QuantizedActivations.h"
#include "llm/model/ModelConfig.h"

namespace llm {

// The activations of one step of the forward pass, sized for the largest step seen so far
// and reused: decoding allocates nothing per token.
struct Scratch {
    int tokens = 0;  // rows the buffers hold
    std::vector<float> x;  // (tokens, dim) residual stream
    std::vector<float> xb;  // (tokens, dim) normalised input of a block
    std::vector<float> q;  // (tokens, heads * head_dim)
    std::vector<float> k;  // (tokens, kv_heads * head_dim)
    std::vector<float> v;  // (tokens, kv_heads * head_dim)
    std::vector<float> att;  // (tokens, heads * head_dim) attention output
    std::vector<float> proj;  // (tokens, dim) output of o_proj / down_proj
    std::vector<float> gate;  // (tokens, ffn)
    std::vector<float> up;  // (tokens, ffn)
    std::vector<float> ropeCos;  // (tokens, head_dim / 2)
    std::vector<float> ropeSin;  // (tokens, head_dim / 2)
    std::vector<uint16_t> keyHalves;  // (threads, head_dim) a key on its way into the cache
    // (threads, tokens together, heads per kv head, positions + head_dim) attention weights
    std::vector<std::vector<float>> scores;
    std::size_t blocks = 0;  // cache blocks the pointers below have room for
    std::vector<const uint16_t*> keyBlocks;  // (kv heads, blocks) the current layer's keys
    std::vector<const uint16_t*> valueBlocks;  // (kv heads, blocks) and values
    QuantizedActivations xq;  // int8 input of the matrix products

    // together: the tokens of a generated pass whose attention is worked out together
    // (attentionTogether), else 1.
    void ensure(const ModelConfig& c, int tokens, int threads, std::size_t positions, std::size_t blockSize,
                int together = 1);
};

}  // namespace llm
