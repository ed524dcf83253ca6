#pragma once

#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class ConversationStateCache;

namespace llm {
class InferenceState;
class LoadedModel;
}  // namespace llm

namespace server {

// What the model has read for recent requests, kept so that a client that sends a growing
// conversation (each request the one before plus the reply and a new message) has the model
// read only what is new. A client names no conversation, so a request continues the kept state
// whose tokens its own input starts with, the longest such. A request that shares a long start
// with a kept state but then differs (another question after the same system prompt, an edited
// message) gets a copy of the shared part and leaves the original for its own conversation.
// The states live in a ConversationStateCache, within its budget (least recently used first
// out), beside the app's when the cache is the app's own. checkOut and checkIn run in the
// model's jobs.
class KeptStates {
public:
    // A start shared with a kept state that is worth copying rather than reading again.
    static constexpr std::size_t kMinTokensToCopy = 64;

    explicit KeptStates(std::shared_ptr<ConversationStateCache> cache);
    ~KeptStates();

    struct Lease {
        QUuid id;
        std::unique_ptr<llm::InferenceState> state;
    };

    // The state to generate the reply to `input` with: a kept one that the input continues,
    // a copy of the start of one, or a new one.
    Lease checkOut(llm::LoadedModel& model, std::span<const int32_t> input);
    // Keeps the state for the next request (a state that holds nothing reusable is dropped).
    void checkIn(Lease lease);

    ConversationStateCache& cache() { return *cache_; }

private:
    std::shared_ptr<ConversationStateCache> cache_;
    std::mutex mutex_;
    std::map<QUuid, std::vector<int32_t>> prefixes_;  // the reusable tokens of each kept state
};

}  // namespace server
