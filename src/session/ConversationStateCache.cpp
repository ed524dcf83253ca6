/*
 * Keeps states in a list ordered by last use and hands them over by moving their pointers, so a
 * state is either in the list or with whoever took it. A take is meant to be paired with a later
 * put: take records the id as out, and a forget that finds this record leaves a mark that makes
 * the put drop the state. One mutex covers the list and both id sets.
 */
#include "session/ConversationStateCache.h"

#include "llm/model/InferenceState.h"

#include <unistd.h>

#include <algorithm>

ConversationStateCache::ConversationStateCache(std::size_t budgetBytes)
    : m_budget(budgetBytes)
{ }

ConversationStateCache::~ConversationStateCache() = default;

std::size_t ConversationStateCache::defaultBudget()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when a value is unavailable; the memory then counts as 0 and so does the
    // budget.
    return budgetForMemory(pages > 0 && pageSize > 0 ? std::size_t(pages) * std::size_t(pageSize) : 0);
}

std::size_t ConversationStateCache::budgetForMemory(std::size_t physicalBytes)
{
    constexpr std::size_t kGiB = std::size_t(1) << 30;
    // 4 GiB of memory gives 512 MiB; 16 GiB would give 2 GiB and is capped at 1 GiB.
    return std::min(kGiB, physicalBytes / 8);
}

std::unique_ptr<llm::InferenceState> ConversationStateCache::take(const QUuid& id)
{
    std::lock_guard lock(m_mutex);
    // Recorded even when nothing is found below, because the caller may put back a newly made
    // state under this id.
    m_taken.insert(id);
    m_forgottenWhileTaken.erase(id);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->id == id) {
            auto state = std::move(it->state);
            m_entries.erase(it);
            return state;
        }
    }
    return nullptr;
}

void ConversationStateCache::put(const QUuid& id, std::unique_ptr<llm::InferenceState> state)
{
    std::lock_guard lock(m_mutex);
    m_taken.erase(id);
    // The erase comes first in the condition so that the mark is used up even when the state is
    // null.
    if (m_forgottenWhileTaken.erase(id) > 0 || !state || state->kvCacheBytes() > m_budget)
        return;
    m_entries.remove_if([&](const Entry& entry) { return entry.id == id; });
    m_entries.push_front(Entry{id, std::move(state)});
    std::size_t total = 0;
    for (const Entry& entry : m_entries)
        total += entry.state->kvCacheBytes();
    // The new state fits by itself, so the loop ends before reaching it: with budget 10 and sizes
    // 4 (new), 5, 3, the total 12 drops to 9.
    while (total > m_budget) {
        total -= m_entries.back().state->kvCacheBytes();
        m_entries.pop_back();
    }
}

void ConversationStateCache::forget(const QUuid& id)
{
    std::lock_guard lock(m_mutex);
    m_entries.remove_if([&](const Entry& entry) { return entry.id == id; });
    if (m_taken.count(id) > 0)
        m_forgottenWhileTaken.insert(id);
}

bool ConversationStateCache::contains(const QUuid& id) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& entry) { return entry.id == id; });
}

std::size_t ConversationStateCache::bytes() const
{
    std::lock_guard lock(m_mutex);
    std::size_t total = 0;
    for (const Entry& entry : m_entries)
        total += entry.state->kvCacheBytes();
    return total;
}
