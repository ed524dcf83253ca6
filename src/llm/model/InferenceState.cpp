#include "llm/model/InferenceState.h"

#include <algorithm>

#include "llm/model/KvCache.h"
#include "llm/model/Scratch.h"

namespace llm {

void Scratch::ensure(const ModelConfig& c, int n, int threads, std::size_t positions)
{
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
    const std::size_t need = positions * static_cast<std::size_t>(c.numHeads / c.numKvHeads);
    scores.resize(static_cast<std::size_t>(threads));
    for (auto& s : scores)
        if (s.size() < need)
            s.resize(std::max(need, 2 * s.size()));
}

InferenceState::InferenceState(std::unique_ptr<KvCache> cache, std::unique_ptr<Scratch> scratch)
    : cache_(std::move(cache)), scratch_(std::move(scratch))
{
}

InferenceState::~InferenceState() = default;

std::size_t InferenceState::position() const
{
    return cache_->size();
}

std::size_t InferenceState::kvCacheBytes() const
{
    return cache_->allocatedBytes();
}

void InferenceState::reset()
{
    cache_->setSize(0);
}

}  // namespace llm
