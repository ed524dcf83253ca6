#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "llm/model/InferenceState.h"
#include "llm/model/ModelConfig.h"

namespace llm {

class QuantizedActivations;
class ThreadPool;
class WeightFiles;
struct LlamaWeights;
struct QuantMatrix;
struct Scratch;

// A Llama 3 model with 4-bit MLX-quantised weights, memory-mapped read-only from the
// repository's safetensors files, and its CPU forward pass. The weights never change (the
// passes are const); what a conversation has read and the logits of its last token live
// in an InferenceState. One forward at a time per model (the thread pool and the step's
// activations are shared).
class LlamaModel {
public:
    // Tokens processed per step when a batch is longer (the prompt step).
    static constexpr int kStepTokens = 512;
    // Tokens of a prompt step whose attention is one task (per key/value head).
    static constexpr int kAttentionChunk = 128;

    // Maps and checks <modelDir>/config.json and model.safetensors (or the shards listed
    // in model.safetensors.index.json). threads = 0: defaultThreadCount(). Throws llm::Error.
    static std::unique_ptr<LlamaModel> load(const std::filesystem::path& modelDir, int threads = 0);
    ~LlamaModel();

    const ModelConfig& config() const;
    int threadCount() const;
    // Bytes of the mapped weight files.
    std::size_t weightBytes() const;
    // Bytes one generated token reads from memory at least: every matrix of the layers and
    // the output projection (packed values, scales and biases) and one row of the
    // embedding (the norms are too small to count); with `cachedPositions` tokens before
    // it, also their keys and values.
    std::size_t bytesReadPerToken(std::size_t cachedPositions = 0) const;

    std::unique_ptr<InferenceState> newState() const;

    // Appends tokens after the state's current position, processing them in steps of
    // kStepTokens, and returns the logits of the last token (vocabSize floats held by the
    // state, valid until its next pass). Throws llm::Error with a readable message when the context would
    // exceed the model's context length or the memory the KV cache may take on this
    // machine, or on a token id outside the vocabulary; the state is then unchanged. Throws
    // Cancelled when the state's cancel flag is set (see InferenceState::setCancelFlag).
    std::span<const float> forward(InferenceState& state, std::span<const int32_t> tokens) const;
    // The same pass run by threads of the lowest scheduling priority
    // (ThreadPool::lowerThisThreadsPriority), as many as the model's own, made on first use and
    // kept; the calling thread only waits. Keys, values and logits are bit for bit those of
    // forward. For reading ahead what a reply will need while nothing else wants the cores.
    std::span<const float> forwardAtLowestPriority(InferenceState& state, std::span<const int32_t> tokens) const;
    // Same as forward, but returns the logits of every position, row-major [tokens x vocab].
    std::vector<float> forwardAll(InferenceState& state, std::span<const int32_t> tokens) const;
    // Appends one generated token, with the products laid out for a single token (faster
    // than forward, but its rounding differs from the prompt's), and returns its logits.
    std::span<const float> forwardOne(InferenceState& state, int32_t token) const;

private:
    struct MatJob {
        const QuantMatrix* w;
        const QuantizedActivations* x;
        float* out;
        std::size_t ld;
    };

    // A prompt pass (its positions can be kept for a later prompt) or a generated token.
    enum class Pass { prompt, generated };

    LlamaModel();
    // Checks the tokens and that their cache fits (context length, free memory), and
    // makes room for them. Throws llm::Error, leaving the state unchanged.
    void prepare(InferenceState& state, std::span<const int32_t> tokens) const;
    // One step of at most kStepTokens tokens; logits of rows [firstLogit, n) into out.
    void step(InferenceState& state, std::span<const int32_t> tokens, Pass pass, int firstLogit, float* out) const;
    // The products of several matrices with the same input, spread over the pool.
    void matmul(std::initializer_list<MatJob> jobs) const;

    ModelConfig config_;
    std::unique_ptr<WeightFiles> files_;
    std::unique_ptr<LlamaWeights> weights_;
    // The pool of the running pass: the model's own, or while forwardAtLowestPriority runs
    // the lowest-priority one (the two are swapped for that pass).
    mutable std::unique_ptr<ThreadPool> pool_;
    mutable std::unique_ptr<ThreadPool> lowestPriorityPool_;
    std::vector<double> ropeFrequencies_;  // (head_dim / 2) inverse rotary frequencies
    std::unique_ptr<Scratch> scratch_;  // the activations of the running step
};

}  // namespace llm
