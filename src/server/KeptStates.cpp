/*
 * Matches a request's tokens against the states kept from earlier ones, so that a shared start
 * need not be read again. checkOut picks the entry of prefixes_ with the longest shared start and
 * hands out that state, a copy of its start or a new state; checkIn records the reusable tokens
 * and gives the state to the cache. The cache evicts without telling prefixes_, so checkOut first
 * prunes entries whose state is gone.
 */
#include "server/KeptStates.h"

#include "llm/generation/LoadedModel.h"
#include "llm/model/InferenceState.h"
#include "session/ConversationStateCache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace server {

namespace {

std::size_t sharedStart(std::span<const int32_t> kept, std::span<const int32_t> input)
{
    return std::mismatch(kept.begin(), kept.end(), input.begin(), input.end()).first - kept.begin();
}

// A new state holding the first `positions` reusable positions of `source`; nothing when the
// memory cannot be had.
std::unique_ptr<llm::InferenceState> copyStart(llm::LoadedModel& model, const llm::InferenceState& source,
                                               std::size_t positions)
{
    std::vector<std::pair<const uint16_t*, std::size_t>> runs;
    source.forEachRun(positions, [&](const uint16_t* halves, std::size_t count) { runs.emplace_back(halves, count); });
    auto copy = model.newState();
    std::size_t next = 0;
    bool same = true;
    // Pairs the source's runs with the copy's buffers by order of call, so both must come in the
    // same sequence and sizes; any mismatch makes the result nullptr.
    try {
        copy->restore(source.tokens().first(positions), [&](uint16_t* halves, std::size_t count) {
            if (next < runs.size() && runs[next].second == count)
                std::memcpy(halves, runs[next].first, count * sizeof(uint16_t));
            else
                same = false;
            ++next;
        });
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return same && next == runs.size() ? std::move(copy) : nullptr;
}

}  // namespace

KeptStates::KeptStates(std::shared_ptr<ConversationStateCache> cache)
    : cache_(std::move(cache))
{ }

KeptStates::~KeptStates() = default;

KeptStates::Lease KeptStates::checkOut(llm::LoadedModel& model, std::span<const int32_t> input)
{
    std::lock_guard lock(mutex_);
    std::erase_if(prefixes_, [this](const auto& entry) { return !cache_->contains(entry.first); });
    const std::map<QUuid, std::vector<int32_t>>::value_type* best = nullptr;
    std::size_t bestShared = 0;
    for (const auto& entry : prefixes_) {
        const std::size_t shared = sharedStart(entry.second, input);
        if (shared > bestShared) {
            best = &entry;
            bestShared = shared;
        }
    }
    if (best) {
        // With 100 kept tokens, sharing 99 or 100 hands over the state itself, sharing 70 copies
        // those 70, and sharing 40 starts anew.
        const QUuid id = best->first;
        // Continued (or asked again: all but the input's last token, which always runs again).
        if (bestShared + 1 >= best->second.size()) {
            prefixes_.erase(id);
            if (auto state = cache_->take(id))
                return {id, std::move(state)};
        } else if (bestShared >= kMinTokensToCopy) {
            if (auto source = cache_->take(id)) {
                auto copy = copyStart(model, *source, bestShared);
                // The original goes back whether or not the copy succeeded; the copy gets a fresh
                // id, so its checkIn cannot overwrite the original's entry.
                cache_->put(id, std::move(source));
                if (copy)
                    return {QUuid::createUuid(), std::move(copy)};
            }
        }
    }
    return {QUuid::createUuid(), model.newState()};
}

void KeptStates::checkIn(Lease lease)
{
    if (!lease.state || lease.state->reusablePositions() == 0)
        return;
    const auto reusable = lease.state->tokens().first(lease.state->reusablePositions());
    std::lock_guard lock(mutex_);
    // The tokens are copied before the state is moved away, since reusable only views them.
    prefixes_[lease.id].assign(reusable.begin(), reusable.end());
    cache_->put(lease.id, std::move(lease.state));
}

}  // namespace server
