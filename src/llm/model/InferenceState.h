#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace llm {

class KvCache;
struct Scratch;

// The mutable side of a model run: the key/value cache of the tokens seen so far
// (it grows with the context, block by block) and the scratch activations. One per
// reply; made by LlamaModel::newState and used only with the model that made it.
class InferenceState {
public:
    ~InferenceState();
    InferenceState(const InferenceState&) = delete;
    InferenceState& operator=(const InferenceState&) = delete;

    // Number of tokens in the cache: the position of the next token.
    std::size_t position() const;
    // Bytes the key/value cache holds now.
    std::size_t kvCacheBytes() const;
    // Forgets every token (keeps the allocated memory).
    void reset();

    // Once *flag is true, a forward pass on this state stops at its next layer and throws
    // Cancelled. The cache then holds the tokens of the steps completed before, as if the
    // pass had been given only those. Null (the default): never cancelled. The flag must
    // outlive the passes that read it.
    void setCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

private:
    friend class LlamaModel;
    InferenceState(std::unique_ptr<KvCache> cache, std::unique_ptr<Scratch> scratch);

    std::unique_ptr<KvCache> cache_;
    std::unique_ptr<Scratch> scratch_;
    const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace llm
