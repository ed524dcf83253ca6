#pragma once

#include <QUuid>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <set>

namespace llm {
class InferenceState;
}

// What the model has read of the conversations used most recently, kept in memory so that
// a conversation's next reply reads only what is new. States are keyed by conversation id
// and held within a budget of key/value cache bytes: putting one back evicts the least
// recently used until the rest fit. A reply takes its conversation's state out while it
// runs and puts it back after; a conversation forgotten meanwhile (deleted) does not get
// it back. Safe to use from any thread.
class ConversationStateCache {
public:
    explicit ConversationStateCache(std::size_t budgetBytes = defaultBudget());
    ~ConversationStateCache();

    // 1 GiB on a computer with 8 GiB of memory or more, an eighth of the memory on a
    // smaller one: with the weights, the state of the reply being written and the
    // activations, the model then stays within its weights and 1.5 GB.
    static std::size_t defaultBudget();
    static std::size_t budgetForMemory(std::size_t physicalBytes);

    // The state kept for the conversation, now no longer kept; nullptr when there is none.
    std::unique_ptr<llm::InferenceState> take(const QUuid& id);
    // Keeps the state as the most recently used; a state larger than the whole budget, or
    // one of a conversation forgotten since it was taken, is dropped.
    void put(const QUuid& id, std::unique_ptr<llm::InferenceState> state);
    // Drops the conversation's state, now and when a running reply puts it back.
    void forget(const QUuid& id);

    bool contains(const QUuid& id) const;
    std::size_t bytes() const;
    std::size_t budget() const { return m_budget; }

private:
    struct Entry {
        QUuid id;
        std::unique_ptr<llm::InferenceState> state;
    };

    const std::size_t m_budget;
    mutable std::mutex m_mutex;
    std::list<Entry> m_entries;  // most recently used first
    std::set<QUuid> m_taken;
    std::set<QUuid> m_forgottenWhileTaken;
};
