#pragma once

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

private:
    friend class LlamaModel;
    InferenceState(std::unique_ptr<KvCache> cache, std::unique_ptr<Scratch> scratch);

    std::unique_ptr<KvCache> cache_;
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace llm
