/*
 * Joins the memory cache and the disk files into one path for a reply: checkOut before it, checkIn
 * after it, then persist to save what the next prompt will share. The memory cache handles a
 * forget during a reply by itself; m_forgotten does the same for a file being written.
 */
#include "session/ConversationStates.h"

#include "llm/generation/LoadedModel.h"
#include "llm/model/InferenceState.h"

#include <QFile>

#include <algorithm>
#include <vector>

ConversationStates::ConversationStates(std::size_t memoryBudget, const QString& directory, qint64 diskBudget)
    : m_memory(memoryBudget)
    , m_directory(directory)
    , m_diskBudget(diskBudget)
{ }

ConversationStateFiles& ConversationStates::files(llm::LoadedModel& model)
{
    // Identifying the model reads its folder, so this is done once; later calls return the same
    // object.
    if (!m_files)
        m_files.emplace(m_directory, m_diskBudget,
                        ConversationStateFiles::modelIdentity(QString::fromStdString(model.directory().string())));
    return *m_files;
}

std::unique_ptr<llm::InferenceState> ConversationStates::checkOut(const QUuid& id, llm::LoadedModel& model,
                                                                  std::span<const int32_t> input)
{
    {
        // A new checkout makes the conversation live again, so persist may keep its file.
        std::lock_guard lock(m_mutex);
        m_forgotten.erase(id);
    }
    if (auto kept = m_memory.take(id))
        return kept;
    auto state = model.newState();
    if (m_diskBudget > 0)
        files(model).read(id, *state, input);
    return state;
}

void ConversationStates::checkIn(const QUuid& id, std::unique_ptr<llm::InferenceState> state)
{
    m_memory.put(id, std::move(state));
}

void ConversationStates::persist(const QUuid& id, llm::LoadedModel& model, const std::string& nextPrompt)
{
    if (m_diskBudget <= 0)
        return;
    auto state = m_memory.take(id);
    if (!state)
        return;
    const std::vector<int32_t> next = model.prepareInput(nextPrompt);
    const auto kept = state->tokens().first(state->reusablePositions());
    // Length of the common beginning: kept tokens 5 6 7 8 against next 5 6 9 give 2, and only
    // those two positions are written.
    const std::size_t shared = std::mismatch(kept.begin(), kept.end(), next.begin(), next.end()).first - kept.begin();
    if (shared > 0)
        files(model).write(id, *state, shared);
    m_memory.put(id, std::move(state));
    std::lock_guard lock(m_mutex);
    // A forget during the write may have removed the file before it was committed, so it is
    // removed again.
    if (m_forgotten.count(id) > 0)
        files(model).remove(id);
}

void ConversationStates::forget(const QUuid& id)
{
    m_memory.forget(id);
    // The path needs only the directory and id, so no model is required here.
    QFile::remove(ConversationStateFiles(m_directory, 0, {}).path(id));
    std::lock_guard lock(m_mutex);
    m_forgotten.insert(id);
}
