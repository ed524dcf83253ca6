#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace llm {

class KvCache;

// What a model has read: the key/value cache of the tokens seen so far (it grows with the
// context, block by block) and the ids of those tokens. Made by LlamaModel::newState and
// used only with the model that made it. A state may be kept after a reply and handed to
// the next one, which then runs only the tokens that differ (keepCommonPrefix).
class InferenceState {
public:
    ~InferenceState();
    InferenceState(const InferenceState&) = delete;
    InferenceState& operator=(const InferenceState&) = delete;

    // Number of tokens in the cache: the position of the next token.
    std::size_t position() const;
    // The ids of the cached tokens, position by position.
    std::span<const int32_t> tokens() const { return tokens_; }
    // The leading positions that prompt passes computed. A later prompt can use only these:
    // a generated token's products round differently, so its keys and values are not
    // those a prompt pass over the same token would compute.
    std::size_t reusablePositions() const { return reusable_; }
    // Bytes the key/value cache holds now.
    std::size_t kvCacheBytes() const;
    // Forgets every token (keeps the allocated memory).
    void reset() { truncate(0); }
    // Forgets the tokens from `positions` on (keeps the allocated memory).
    void truncate(std::size_t positions);

    // Keeps the longest reusable prefix of the cached tokens that `input` also starts with,
    // but never the whole input, whose last token must run again for its logits; forgets
    // the rest. Returns the number of positions kept: the input's tokens from there on are
    // what the model still has to read.
    std::size_t keepCommonPrefix(std::span<const int32_t> input);

    // The keys and values of the first `positions` reusable positions as runs of halves,
    // in one fixed order.
    void forEachRun(std::size_t positions,
                    const std::function<void(const uint16_t* halves, std::size_t count)>& visit) const;
    // Halves forEachRun visits for `positions` positions.
    std::size_t halvesFor(std::size_t positions) const;
    // Makes `tokens` the whole content, as reusable positions, and hands over the runs of
    // their keys and values to be filled, in forEachRun's order. Throws std::bad_alloc.
    void restore(std::span<const int32_t> tokens, const std::function<void(uint16_t* halves, std::size_t count)>& fill);

    // Once *flag is true, a forward pass on this state stops at its next layer and throws
    // Cancelled. The cache then holds the tokens of the steps completed before, as if the
    // pass had been given only those. Null (the default): never cancelled. The flag must
    // outlive the passes that read it.
    void setCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

private:
    friend class LlamaModel;
    explicit InferenceState(std::unique_ptr<KvCache> cache);
    // Records the tokens a pass has just stored in the cache.
    void append(std::span<const int32_t> tokens, bool prompt);

    std::unique_ptr<KvCache> cache_;
    // The logits of the latest pass (the last token of forward, every token of
    // forwardGenerated); what those calls return a view of.
    std::vector<float> logits_;
    std::vector<int32_t> tokens_;
    std::size_t reusable_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace llm
