#pragma once

#include <QFuture>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>

#include "llm/generation/GenerateParameters.h"

class ConversationStates;

namespace llm {
class ModelContainer;
class SharedThreadPool;
}

// What one reply cost: the prompt's tokens, how many of them were already read by an
// earlier reply of the conversation, the time to the first reply token (prompt processing
// included) and the generated tokens with the time they took after the first.
struct ReplyStatistics {
    std::size_t promptTokens = 0;
    std::size_t reusedTokens = 0;
    std::size_t generatedTokens = 0;
    double promptSeconds = 0.0;
    double generateSeconds = 0.0;
    std::size_t draftedTokens = 0;  // tokens drafted from the conversation and checked
    std::size_t acceptedTokens = 0;  // of those, the ones the reply went on with
    // The reply was stopped (its cancel flag) before it ended: the prompt's tokens and those
    // generated before the stop are counted, nothing else.
    bool stopped = false;
};

// What reading a conversation's prompt ahead did: the prompt's tokens before the typed text,
// how many of them the kept state already held, how many were read now and how long that took.
struct ReadAheadStatistics {
    std::size_t aheadTokens = 0;
    std::size_t keptTokens = 0;
    std::size_t readTokens = 0;
    double seconds = 0.0;
    // Cancelled before or while reading: readTokens counts the steps completed.
    bool stopped = false;
};

// The calls the model session makes into the language-model runtime. Loading
// blocks: call it off the GUI thread. A reply and the writing of what it read
// are queued as the model's next jobs and return at once. Failures are thrown
// (or handed over through the future) as exceptions whose what() is a readable
// description.
class ModelRuntime {
public:
    // Bytes completed and in total so far, and the completed fraction.
    using ProgressCallback = std::function<void(double completedBytes, double totalBytes, double fraction)>;
    // The fraction of the 4-bit conversion done.
    using ConversionCallback = std::function<void(double fraction)>;
    // The decoded reply so far and its token count; answer false to stop.
    using TextCallback = std::function<bool(const QString& text, std::size_t tokenCount)>;

    // A repository fetched with the model: the sentence encoder of the document passages.
    struct Companion {
        QString repositoryID;
        QString revision;
        QStringList patterns;
        double expectedBytes = 0;  // counted in the progress until its own size is known
    };

    // Brings the local copy of the repository's files matching `patterns`,
    // under <destination>/<owner>/<repo>, up to date from the model hub (or
    // checks it when offline) and loads it. A repository whose weights are not
    // quantised is loaded from its 4-bit copy (ConvertedCopy), made first when
    // missing or out of date, reporting through `converting`. Once *cancel is
    // true a download stops within about a second (also one waiting for the
    // hub) and a conversion at its next progress report, and llm::Cancelled or
    // hub::HubError (kind Cancelled) is thrown; what was downloaded stays for the next attempt
    // to resume, a conversion begun leaves nothing. With a companion, its files
    // are brought up to date the same way after the model's, in the same
    // progress, and its folder given in *companionFolder; a companion that
    // cannot be had leaves that empty and fails nothing.
    // The compute threads of the app: the language model loaded here and the sentence encoder of
    // EmbeddingService::shared() take turns on them (one pass at a time), so the two never run
    // two sets of threads on the same cores. Made on first use, for the whole process.
    static std::shared_ptr<llm::SharedThreadPool> computeThreads();

    static std::shared_ptr<llm::ModelContainer> loadFromHub(const QString& repoID, const QString& revision,
                                                            const QStringList& patterns, const QString& destination,
                                                            const ProgressCallback& progress,
                                                            const ConversionCallback& converting = {},
                                                            const std::atomic<bool>* cancel = nullptr,
                                                            const Companion* companion = nullptr,
                                                            QString* companionFolder = nullptr);

    // Loads a model folder as it is, without any network access.
    static std::shared_ptr<llm::ModelContainer> loadFromFolder(const QString& folder);

    // Queues a reply as the model's next job and returns at once; the future is fulfilled
    // from the model's own thread, with what the reply cost or with its exception. The
    // job hands `prompt` to the model as the content of one user message rendered through
    // the model's own chat template (with the generation prompt) and samples a reply as
    // `sampling` says (its cancel flag is not used). It calls onText, on the model's
    // thread, after every token that is not an end of sequence. Once *cancel is true the
    // model stops within one layer's time and the reply ends as `stopped`. With `states`,
    // the reply starts from what the model has already read of the conversation and leaves
    // what it has read for the next one, a stopped reply included.
    static QFuture<ReplyStatistics> generate(const std::shared_ptr<llm::ModelContainer>& container,
                                             const QString& prompt, const llm::GenerateParameters& sampling,
                                             TextCallback onText,
                                             std::shared_ptr<const std::atomic<bool>> cancel,
                                             std::shared_ptr<ConversationStates> states, const QUuid& conversation);
    // Queues, as the model's next job, reading what the prompt `prompt` and the prompt `probe`
    // (the same conversation with another question) begin with: everything before the question
    // that differs between them. It reads on the model's threads of the lowest priority
    // (LlamaModel::forwardAtLowestPriority) into the conversation's kept state, starting from
    // what that state already holds, and returns at once. Once *cancel is true it stops within
    // one layer's time (or does nothing when it has not begun) and keeps what it finished, in
    // pieces of 128 tokens. Any other job queued for the model sets *cancel: the read gives way
    // to it (ModelContainer::performYielding).
    // A reply that follows reads only what differs; its prompt and reply are what they are
    // without it.
    static QFuture<ReadAheadStatistics> readAhead(const std::shared_ptr<llm::ModelContainer>& container,
                                                  const QString& prompt, const QString& probe,
                                                  std::shared_ptr<std::atomic<bool>> cancel,
                                                  std::shared_ptr<ConversationStates> states,
                                                  const QUuid& conversation);
    // Queues the writing of what the model has read of the conversation to its file, for
    // the next reply in a later run, as the model's next job; returns at once.
    // `nextPrompt` is the prompt text as the conversation stands.
    static std::future<void> persist(const std::shared_ptr<llm::ModelContainer>& container,
                                     const std::shared_ptr<ConversationStates>& states, const QUuid& conversation,
                                     const QString& nextPrompt);
};
