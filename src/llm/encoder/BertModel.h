#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "llm/encoder/BertConfig.h"

namespace llm {

class PackedF32Matrix;
class SharedThreadPool;
class ThreadPool;
class WeightFiles;
struct BertWeights;

// A BERT encoder and its forward pass on the CPU in float32: each token's word, position and
// type (0) embeddings summed and normalised, then the layers in turn (post-norm: self-attention
// over every token both ways, then the feed-forward block with the exact GELU, each added to
// its input and normalised). The layers' matrices are packed once, at load, for the kernel
// table's float32 products; the embedding tables are read where the weight file lies. The
// weights never change; the threads are borrowed, leased for each forward, and forwards may run at once.
class BertModel {
public:
    // Reads <modelDir>/config.json and model.safetensors (tensor names with or without the
    // "bert." prefix; float32, float16 or bfloat16). Throws llm::Error naming what is wrong.
    static std::unique_ptr<BertModel> load(const std::filesystem::path& modelDir, SharedThreadPool& threads);
    ~BertModel();

    const BertConfig& config() const { return config_; }
    // Bytes of the weights as held: the packed matrices and the embedding tables.
    std::size_t weightBytes() const;
    // A 64-bit hash of every weight value: two models with the same fingerprint give the same
    // vectors.
    uint64_t fingerprint() const { return fingerprint_; }

    // The last layer's output for each token, (tokens, hidden) row after row. Throws llm::Error
    // for no tokens, more than the model's positions, or an id outside the vocabulary.
    std::vector<float> forward(std::span<const int32_t> tokens) const;

private:
    BertModel(const BertConfig& config, SharedThreadPool& threads);
    // out (rows, b.cols()) = a (rows, b.depth()) . b + bias, spread over the pool by columns.
    void product(ThreadPool& pool, const float* a, int rows, const PackedF32Matrix& b, const float* bias,
                 float* out) const;
    // The context of every head from the rows of queries, keys and values.
    void attention(ThreadPool& pool, const float* qkv, int tokens, float* context) const;

    BertConfig config_;
    SharedThreadPool& threads_;
    std::unique_ptr<WeightFiles> files_;
    std::unique_ptr<BertWeights> weights_;
    uint64_t fingerprint_ = 0;
};

}  // namespace llm
