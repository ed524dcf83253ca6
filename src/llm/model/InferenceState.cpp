/*
 * Keeps one conversation's token ids and its key/value cache in step: each change to tokens_ also
 * sets the cache's size to match, and reusable_ never exceeds the token count. A pass writes the
 * cache first and then calls append; keepCommonPrefix shrinks through truncate, and restore
 * replaces everything. Scratch::ensure separately grows the working buffers before a pass runs.
 */
#include "llm/model/InferenceState.h"

#include <algorithm>

#include "llm/model/KvCache.h"
#include "llm/model/Scratch.h"

namespace llm {

void Scratch::ensure(const ModelConfig& c, int n, int threads, std::size_t positions, std::size_t blockSize,
                     int together)
{
    const std::size_t needBlocks = (positions + blockSize - 1) / blockSize;
    if (needBlocks > blocks) {
        // At least doubles, so a growing context seldom reallocates. Old pointers may be dropped
        // because each layer of a pass fills the tables anew.
        blocks = std::max(needBlocks, 2 * blocks);
        keyBlocks.assign(blocks * c.numKvHeads, nullptr);
        valueBlocks.assign(blocks * c.numKvHeads, nullptr);
    }
    if (n > tokens) {
        const std::size_t rows = static_cast<std::size_t>(n);
        const std::size_t qDim = static_cast<std::size_t>(c.numHeads) * c.headDim;
        const std::size_t kvDim = static_cast<std::size_t>(c.numKvHeads) * c.headDim;
        x.resize(rows * c.hiddenSize);
        xb.resize(rows * c.hiddenSize);
        q.resize(rows * qDim);
        k.resize(rows * kvDim);
        v.resize(rows * kvDim);
        att.resize(rows * qDim);
        proj.resize(rows * c.hiddenSize);
        gate.resize(rows * c.intermediateSize);
        up.resize(rows * c.intermediateSize);
        ropeCos.resize(rows * c.headDim / 2);
        ropeSin.resize(rows * c.headDim / 2);
        tokens = n;
    }
    keyHalves.resize(static_cast<std::size_t>(threads) * c.headDim);
    // the scores of the query heads that share a key/value head
    const std::size_t need = (positions + (together > 1 ? c.headDim : 0)) *
        static_cast<std::size_t>(c.numHeads / c.numKvHeads) * static_cast<std::size_t>(together);
    scores.resize(static_cast<std::size_t>(threads));
    // Grows only: 512 positions with 4 query heads per key/value head and together = 1 need 2,048
    // scores per thread.
    for (auto& s : scores)
        if (s.size() < need)
            s.resize(std::max(need, 2 * s.size()));
}

InferenceState::InferenceState(std::unique_ptr<KvCache> cache)
    : cache_(std::move(cache))
{ }

// Defined here because the header only declares KvCache, which unique_ptr must see whole to
// delete.
InferenceState::~InferenceState() = default;

std::size_t InferenceState::position() const
{
    return cache_->size();
}

std::size_t InferenceState::kvCacheBytes() const
{
    return cache_->allocatedBytes();
}

void InferenceState::truncate(std::size_t positions)
{
    positions = std::min(positions, tokens_.size());
    tokens_.resize(positions);
    reusable_ = std::min(reusable_, positions);
    cache_->setSize(positions);
}

std::size_t InferenceState::keepCommonPrefix(std::span<const int32_t> input)
{
    // An empty input keeps nothing, and testing for it stops size() - 1 from wrapping round. Five
    // tokens that all match keep four.
    const std::size_t limit = std::min(reusable_, input.empty() ? 0 : input.size() - 1);
    std::size_t same = 0;
    while (same < limit && tokens_[same] == input[same])
        ++same;
    truncate(same);
    return same;
}

void InferenceState::append(std::span<const int32_t> tokens, bool prompt)
{
    // Tested before tokens_ grows: after 10 prompt and 3 generated tokens, 5 more prompt tokens
    // leave reusable_ at 10, since they were computed on top of generated ones.
    if (prompt && reusable_ == tokens_.size())
        reusable_ += tokens.size();
    tokens_.insert(tokens_.end(), tokens.begin(), tokens.end());
    cache_->setSize(tokens_.size());
}

void InferenceState::forEachRun(std::size_t positions,
                                const std::function<void(const uint16_t*, std::size_t)>& visit) const
{
    cache_->forEachRun(std::min(positions, reusable_),
                       [&](uint16_t* halves, std::size_t count) { visit(halves, count); });
}

// Not cut to reusable_ as forEachRun is, so the two agree only up to reusablePositions().
std::size_t InferenceState::halvesFor(std::size_t positions) const
{
    return cache_->halvesFor(positions);
}

void InferenceState::restore(std::span<const int32_t> tokens, const std::function<void(uint16_t*, std::size_t)>& fill)
{
    // Emptied first, so that if reserve or fill throws, the state holds no tokens rather than
    // half-filled ones.
    truncate(0);
    cache_->reserve(tokens.size());
    cache_->forEachRun(tokens.size(), fill);
    tokens_.assign(tokens.begin(), tokens.end());
    reusable_ = tokens_.size();
    cache_->setSize(tokens_.size());
}

}  // namespace llm
