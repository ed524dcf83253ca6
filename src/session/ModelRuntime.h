#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace llm {
class ModelContainer;
}

// The calls the model session makes into the language-model runtime. Every
// function blocks: call it off the GUI thread. Failures are thrown as
// exceptions whose what() is a readable description.
class ModelRuntime
{
public:
    // Bytes completed and in total so far, and the completed fraction.
    using ProgressCallback = std::function<void(double completedBytes, double totalBytes, double fraction)>;
    // The decoded reply so far and its token count; answer false to stop.
    using TextCallback = std::function<bool(const QString& text, std::size_t tokenCount)>;

    // Brings the local copy of the repository's files matching `patterns`,
    // under <destination>/<owner>/<repo>, up to date from the model hub (or
    // checks it when offline) and loads it. Once *cancel is true a download
    // stops at its next progress report and llm::Cancelled is thrown; what was
    // downloaded stays for the next attempt to resume.
    static std::shared_ptr<llm::ModelContainer> loadFromHub(const QString& repoId, const QString& revision,
                                                            const QStringList& patterns, const QString& destination,
                                                            const ProgressCallback& progress,
                                                            const std::atomic<bool>* cancel = nullptr);

    // Loads a model folder as it is, without any network access.
    static std::shared_ptr<llm::ModelContainer> loadFromFolder(const QString& folder);

    // Hands `prompt` to the model as the content of one user message rendered
    // through the model's own chat template (with the generation prompt) and
    // samples a reply at temperature 0.6 with a clock-seeded generator. Calls
    // onText after every token that is not an end of sequence. Once *cancel is true the
    // model stops within one layer's time and llm::Cancelled is thrown.
    static void generate(const std::shared_ptr<llm::ModelContainer>& container, const QString& prompt,
                         const TextCallback& onText, const std::atomic<bool>* cancel = nullptr);
};
