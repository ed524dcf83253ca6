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
class SharedThreadPool;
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
    // Generated tokens of one pass at most whose attention scores are worked out together.
    static constexpr int kAttentionTogether = 16;

    // Maps and checks <modelDir>/config.json and model.safetensors (or the shards listed
    // in model.safetensors.index.json). threads = 0: defaultThreadCount(). Throws llm::Error.
    static std::unique_ptr<LlamaModel> load(const std::filesystem::path& modelDir, int threads = 0);
    // The same on threads shared with other models of the process, leased for each step.
    static std::unique_ptr<LlamaModel> load(const std::filesystem::path& modelDir,
                                            std::shared_ptr<SharedThreadPool> threads);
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
    // (ThreadPool::lowerThisThreadsPriority): a thread of that priority takes the pass, and the
    // shared pool gives it its idle workers (SharedThreadPool); the calling thread only waits. Keys, values and logits are bit for bit those of
    // forward. For reading ahead what a reply will need while nothing else wants the cores.
    std::span<const float> forwardAtLowestPriority(InferenceState& state, std::span<const int32_t> tokens) const;
    // Same as forward, but returns the logits of every position, row-major [tokens x vocab].
    std::vector<float> forwardAll(InferenceState& state, std::span<const int32_t> tokens) const;
    // Appends one generated token, with the products laid out for a single token (faster
    // than forward, but its rounding differs from the prompt's), and returns its logits.
    std::span<const float> forwardOne(InferenceState& state, int32_t token) const;
    // Appends generated tokens in one pass that reads the weights once for all of them (a
    // sampled token and the tokens drafted after it), and returns the logits of every one,
    // row-major [tokens x vocab], held by the state until its next pass. Each token gets the
    // arithmetic forwardOne gives it (products in the pair layout row by row, attention per
    // query), so its logits are bit for bit those of forwardOne one token at a time; a
    // rejected tail is dropped with InferenceState::truncate. At most kStepTokens tokens;
    // throws as forward does.
    std::span<const float> forwardGenerated(InferenceState& state, std::span<const int32_t> tokens) const;
    // What each token after the first adds to a forwardGenerated pass, as a share of a pass
    // of one token, on this process's kernel table (llm_core_bench's `pairs:1` cases; figures
    // in bench/FIGURES.md): a part with AVX-512, whose product for one token waits on memory;
    // a whole pass with the others, whose products for one token are bound by their
    // arithmetic already.
    double extraTokenCost() const;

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
    void prepare(InferenceState& state, std::span<const int32_t> tokens, Pass pass = Pass::prompt) const;
    // One step of at most kStepTokens tokens; logits of rows [firstLogit, n) into out.
    void step(InferenceState& state, std::span<const int32_t> tokens, Pass pass, int firstLogit, float* out) const;
    // The products of several matrices with the same input, spread over the pool.
    void matmul(std::initializer_list<MatJob> jobs) const;

    ModelConfig config_;
    std::unique_ptr<WeightFiles> files_;
    std::unique_ptr<LlamaWeights> weights_;
    std::shared_ptr<SharedThreadPool> threads_;
    mutable ThreadPool* pool_ = nullptr;  // the leased workers, during a step
    std::vector<double> ropeFrequencies_;  // (head_dim / 2) inverse rotary frequencies
    std::unique_ptr<Scratch> scratch_;  // the activations of the running step
};

}  // namespace llm
