#pragma once

#include "session/ConversationStateCache.h"
#include "session/ConversationStateFiles.h"

#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace llm {
class InferenceState;
class LoadedModel;
}  // namespace llm

// Where a conversation's reply finds what the model has already read of it: the states
// kept in memory for the conversations used most recently, and behind them the files kept
// across restarts. checkOut, checkIn and persist run inside the model's jobs (they use the
// model); forget may be called from any thread.
class ConversationStates {
public:
    ConversationStates(std::size_t memoryBudget = ConversationStateCache::defaultBudget(),
                       const QString& directory = ConversationStateFiles::defaultDirectory(),
                       qint64 diskBudget = ConversationStateFiles::defaultBudget());

    // The state to continue the conversation with for `input`: the one kept in memory, else
    // the one read from its file, else a new one.
    std::unique_ptr<llm::InferenceState> checkOut(const QUuid& id, llm::LoadedModel& model,
                                                  std::span<const int32_t> input);
    // Keeps the state after a reply.
    void checkIn(const QUuid& id, std::unique_ptr<llm::InferenceState> state);
    // Writes the conversation's kept state to its file, cut to the tokens that the input of
    // `nextPrompt` starts with: what the conversation's next reply will read again.
    void persist(const QUuid& id, llm::LoadedModel& model, const std::string& nextPrompt);
    // Drops the conversation's state from memory and its file (it was deleted).
    void forget(const QUuid& id);

    ConversationStateCache& memory() { return m_memory; }
    QString directory() const { return m_directory; }

private:
    ConversationStateFiles& files(llm::LoadedModel& model);

    ConversationStateCache m_memory;
    const QString m_directory;
    const qint64 m_diskBudget;
    std::optional<ConversationStateFiles> m_files;  // made for the model on first use
    std::mutex m_mutex;  // guards m_forgotten
    std::set<QUuid> m_forgotten;
};
