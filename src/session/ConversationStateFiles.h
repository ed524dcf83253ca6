#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <span>

namespace llm {
class InferenceState;
}

// What the model has read of each conversation, kept on disk across restarts of the app:
// one file per conversation in the user's cache directory, beside the models. A file holds
// the token ids and their keys and values as the model computed them, the identity of the
// exact model files it was computed with, and a SHA-256 of everything before it. It is
// written atomically (a temporary file, then a rename) and read only when it belongs to the
// loaded model and its tokens start the new input; any other file (damaged, cut short,
// another model's, out of date) is removed when met. The files stay within a budget of
// bytes, the least recently used removed first. Failures to write (a full disk) are
// quiet: the file is simply not there next time.
class ConversationStateFiles {
public:
    // `modelIdentity` names the exact model files (modelIdentity()); budget 0: no files.
    ConversationStateFiles(const QString& directory, qint64 budgetBytes, const QByteArray& modelIdentity);

    // <cache>/conversations, beside <cache>/models.
    static QString defaultDirectory();
    // 4 GB, or ONDREL_CONVERSATION_CACHE_MB megabytes (0: off).
    static qint64 defaultBudget();
    // A digest of the model folder's files as loaded: the contents of its JSON files, the
    // names, sizes and modification times of the weight files, and the kernels in use (their
    // rounding is part of what is stored).
    static QByteArray modelIdentity(const QString& modelDirectory);

    bool enabled() const { return m_budget > 0; }
    QString directory() const { return m_directory; }
    QString path(const QUuid& id) const;

    // Writes the state's first `positions` reusable positions for the conversation; then
    // removes the least recently used files over the budget. Returns false (quietly) when
    // the file could not be written.
    bool write(const QUuid& id, const llm::InferenceState& state, std::size_t positions);
    // Fills `state` from the conversation's file when it is usable for `input`; returns the
    // positions read (0: no file, or the file was unusable and is removed).
    std::size_t read(const QUuid& id, llm::InferenceState& state, std::span<const int32_t> input);
    void remove(const QUuid& id);

private:
    void keepWithinBudget();

    QString m_directory;
    qint64 m_budget;
    QByteArray m_modelIdentity;
};
