#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace llm {

// How a reply is sampled. The defaults are the app's fixed values.
struct GenerateParameters {
    float temperature = 0.6f;
    float topP = 1.0f;  // 1: no nucleus cut
    std::optional<uint64_t> seed;  // absent: a fresh seed from the clock for each reply
    // Set by another thread to stop the run within one layer's time: generate then throws
    // Cancelled. Null: the run is never cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Speculative decoding: tokens drafted from the conversation itself (PromptLookup) are
    // checked in the same pass as the token before them, so that a reply that copies from
    // its prompt gets several tokens per read of the weights. The reply is the same either
    // way, token for token for the same seed; false: one token per pass.
    bool drafts = true;
    // What a drafted token is taken to cost, as a share of a pass of one token, when
    // deciding how many to draft; absent: LlamaModel::extraTokenCost, the kernels' own.
    std::optional<double> draftCost;
};

enum class GenerateDisposition { more, stop };

// Called after every token added to the reply with the whole reply so far;
// answering stop ends generation after that token.
using TokenCallback = std::function<GenerateDisposition(const std::vector<int32_t>& tokens)>;

struct GenerateResult {
    std::vector<int32_t> tokens;  // the reply; never holds the stop token
    size_t promptTokens = 0;
    size_t reusedTokens = 0;  // of the prompt, already read by an earlier reply
    double promptSeconds = 0;  // prompt processing up to the first logits
    double generateSeconds = 0;  // from the first sampled token to the end
    size_t draftedTokens = 0;  // tokens drafted and checked
    size_t acceptedTokens = 0;  // of those, the ones the reply went on with
};

}  // namespace llm
