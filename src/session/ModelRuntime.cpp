/*
 * Connects the app's Qt side to the language-model library. Loading goes through a model source
 * that downloads the files, prepares the copy to load and hands back its folder; hub and folder
 * models alike run on the one shared thread pool. Generating, reading ahead and persisting are
 * queued as jobs on the container, so the caller gets a future while the work is done with the
 * loaded model. A job takes the conversation's inference state out of ConversationStates and
 * checks it in again afterwards, which is how the reading done by one job carries over to the
 * next.
 */
#include "session/ModelRuntime.h"

#include "session/ConversationStates.h"
#include "session/ConvertedCopy.h"

#include "documents/EmbeddingService.h"
#include "hub/HubClient.h"
#include "llm/Error.h"
#include "llm/ModelSource.h"
#include "llm/generation/LoadedModel.h"
#include "llm/generation/ModelContainer.h"
#include "llm/kernels/SharedThreadPool.h"
#include "llm/model/InferenceState.h"

#include <QDebug>
#include <QPromise>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The hub download client as the runtime's source of model files: the local
// copy under <destination>/<owner>/<repo>, kept up to date for `patterns`, or
// for weights that are not quantised its 4-bit copy; with a companion repository (the sentence
// encoder), its local copy too.
std::vector<std::string> toStd(const QStringList& list)
{
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

// Lives for one loadFromHub call. The companion, the folder string and the cancel flag are
// borrowed pointers that may be null and must stay valid until the load is over.
class HubModelSource : public llm::ModelSource {
public:
    HubModelSource(const QStringList& patterns, const QString& destination, const ConvertedCopy::Progress& converting,
                   const ModelRuntime::Companion* companion, QString* companionFolder, const std::atomic<bool>* cancel)
        : m_patterns(toStd(patterns))
        , m_destination(destination.toStdString())
        , m_converting(converting)
        , m_companion(companion)
        , m_companionFolder(companionFolder)
        , m_cancel(cancel)
    { }

    // Downloads the model's files, then the companion's, and prepares the copy to load last, so
    // both downloads are over before a conversion starts. An exception from the model's own
    // download leaves at once, without trying the companion.
    std::filesystem::path fetch(const std::string& repoID, const std::string& revision,
                                const Progress& progress) override
    {
        hub::HubOptions options = hub::HubOptions::fromEnvironment();
        options.cancel = m_cancel;
        hub::HubClient client(options);
        const double expected = m_companion ? m_companion->expectedBytes : 0.0;
        int64_t modelBytes = 0;
        client.snapshot(repoID, revision, m_patterns, m_destination, [&](const hub::Progress& report) {
            // Kept as the base from which the companion's progress counts on.
            modelBytes = report.totalBytes;
            // The companion's size is not known yet, so its expected size stands in the total.
            // With a model of 900 MB and 100 MB expected, the finished model shows 900 / 1000 =
            // 0.9, not 1.
            const double total = double(report.totalBytes) + expected;
            progress(report.completedBytes, int64_t(total), total > 0 ? report.completedBytes / total : 0.0);
        });
        if (m_companion)
            fetchCompanion(client, modelBytes, progress);
        return ConvertedCopy(m_destination, repoID).prepare(m_patterns, m_converting);
    }

private:
    // Only a cancel is meant to end the load from here. Another std::exception is logged and the
    // model is loaded without the companion, whose folder string is written only after a
    // successful download.
    void fetchCompanion(hub::HubClient& client, int64_t modelBytes, const Progress& progress)
    {
        try {
            const std::filesystem::path companion = client.snapshot(
                m_companion->repositoryID.toStdString(), m_companion->revision.toStdString(),
                toStd(m_companion->patterns), m_destination, [&](const hub::Progress& report) {
                    // The reported size now replaces the expected one, so the fraction can jump:
                    // after 900 MB of model, 25 MB of a 50 MB companion gives 925 / 950, about
                    // 0.97.
                    const int64_t completed = modelBytes + report.completedBytes, total = modelBytes + report.totalBytes;
                    progress(completed, total, total > 0 ? double(completed) / double(total) : 1.0);
                });
            if (m_companionFolder)
                *m_companionFolder = QString::fromStdString(companion.string());
        } catch (const llm::Cancelled&) {
            throw;
        } catch (const std::exception& error) {
            // A cancel can also arrive as the hub client's own error. With the flag set it becomes
            // llm::Cancelled, or it would pass for a failed download and the load would go on.
            if (m_cancel && m_cancel->load())
                throw llm::Cancelled();
            // Passages are then chosen by their words alone.
            qWarning().noquote() << "The sentence encoder" << m_companion->repositoryID
                                 << "could not be downloaded:" << error.what();
        }
    }

    std::vector<std::string> m_patterns;
    std::filesystem::path m_destination;
    ConvertedCopy::Progress m_converting;
    const ModelRuntime::Companion* m_companion;
    QString* m_companionFolder;
    const std::atomic<bool>* m_cancel;
};

// Tokens a read ahead hands to the model at a time.
constexpr std::size_t readAheadPiece = 128;

}  // namespace

std::shared_ptr<llm::SharedThreadPool> ModelRuntime::computeThreads()
{
    // A local static is initialised once, even when several threads get here together, so the
    // encoder is given the pool before any caller receives it.
    static const std::shared_ptr<llm::SharedThreadPool> threads = [] {
        auto made = std::make_shared<llm::SharedThreadPool>(0);
        EmbeddingService::setEncoderThreads(made);
        return made;
    }();
    return threads;
}

// Both callbacks check the flag, as a progress report is the moment when this code has control
// during a transfer or conversion. `converting` may be empty, but `progress` is called without a
// test and must hold a function.
std::shared_ptr<llm::ModelContainer> ModelRuntime::loadFromHub(const QString& repoID, const QString& revision,
                                                               const QStringList& patterns, const QString& destination,
                                                               const ProgressCallback& progress,
                                                               const ConversionCallback& converting,
                                                               const std::atomic<bool>* cancel,
                                                               const Companion* companion, QString* companionFolder)
{
    HubModelSource source(
        patterns, destination,
        [&converting, cancel](double fraction) {
            if (cancel && cancel->load())
                throw llm::Cancelled();
            if (converting)
                converting(fraction);
        },
        companion, companionFolder, cancel);
    return llm::loadModelContainer(
        repoID.toStdString(), revision.toStdString(), source,
        [&progress, cancel](int64_t completed, int64_t total, double fraction) {
            // Thrown from inside the transfer, which ends it.
            if (cancel && cancel->load())
                throw llm::Cancelled();
            progress(double(completed), double(total), fraction);
        },
        computeThreads());
}

std::shared_ptr<llm::ModelContainer> ModelRuntime::loadFromFolder(const QString& folder)
{
    // The same pool as for hub models, so a model from a folder also takes turns with the sentence
    // encoder.
    return llm::loadModelContainer(std::filesystem::path(folder.toStdString()), computeThreads());
}

// The job ends in one of three ways: full statistics, after a cancel a result marked stopped with
// token counts only, or the exception handed to the future.
QFuture<ReplyStatistics> ModelRuntime::generate(const std::shared_ptr<llm::ModelContainer>& container,
                                                const QString& prompt, const llm::GenerateParameters& sampling,
                                                TextCallback onText,
                                                std::shared_ptr<const std::atomic<bool>> cancel,
                                                std::shared_ptr<ConversationStates> states, const QUuid& conversation)
{
    // The job owns everything it uses; it must not own the container, whose destructor
    // waits for the model's thread.
    auto promise = std::make_shared<QPromise<ReplyStatistics>>();
    QFuture<ReplyStatistics> future = promise->future();
    promise->start();
    container->perform([promise, promptText = prompt.toStdString(), sampling, onText = std::move(onText),
                        cancel = std::move(cancel), states = std::move(states), conversation](llm::LoadedModel& model) {
        // These three are declared outside the try block so that the cancel handler can still see
        // how far the reply came.
        std::vector<int32_t> input;
        std::unique_ptr<llm::InferenceState> state;
        std::size_t generated = 0;
        try {
            llm::GenerateParameters parameters = sampling;
            // Replaces the flag that came with `sampling`. The raw pointer stays valid because the
            // job holds the shared_ptr for its whole run.
            parameters.cancel = cancel.get();
            input = model.prepareInput(promptText, [](const std::string& note) {
                qWarning().noquote() << "Warning:" << note.c_str();
            });
            // Gets all tokens so far and decodes them from the start each time. A character spread
            // over several tokens thus comes out whole once its last token is there, and onText
            // receives the full text, not an addition.
            const auto onToken = [&](const std::vector<int32_t>& tokens) {
                generated = tokens.size();
                const QString text = QString::fromStdString(model.decode(tokens));
                return onText(text, tokens.size()) ? llm::GenerateDisposition::more : llm::GenerateDisposition::stop;
            };
            state = states ? states->checkOut(conversation, model, input) : model.newState();
            const llm::GenerateResult result = model.generate(*state, input, parameters, onToken);
            if (states)
                states->checkIn(conversation, std::move(state));
            // a stop that came between two passes ends the reply through its text callback
            ReplyStatistics statistics{result.promptTokens, result.reusedTokens, result.tokens.size(),
                                       result.promptSeconds, result.generateSeconds};
            statistics.draftedTokens = result.draftedTokens;
            statistics.acceptedTokens = result.acceptedTokens;
            // Follows the flag, not the callback's answer: when onText returns false while the
            // flag is clear, the reply does not count as stopped.
            statistics.stopped = cancel && cancel->load();
            promise->addResult(statistics);
        } catch (const llm::Cancelled&) {
            // The state holds what the passes completed before the stop, as if they had been
            // given only that: the next reply can start from it.
            if (states && state)
                states->checkIn(conversation, std::move(state));
            // The times and the reused count stay zero, since generate() threw before it could
            // return them.
            ReplyStatistics statistics;
            statistics.promptTokens = input.size();
            statistics.generatedTokens = generated;
            statistics.stopped = true;
            promise->addResult(statistics);
        } catch (...) {
            // The state is not checked in on this path; it is destroyed with the job, so the next
            // reply does not build on what a failed pass left in it.
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// Tokenises both prompts and compares tokens rather than text, then reads the part of the common
// beginning that the kept state lacks. `cancel` and `states` must not be null here, unlike in
// generate(). A std::exception while reading is logged and gives a stopped result instead of
// reaching the future.
QFuture<ReadAheadStatistics> ModelRuntime::readAhead(const std::shared_ptr<llm::ModelContainer>& container,
                                                     const QString& prompt, const QString& probe,
                                                     std::shared_ptr<std::atomic<bool>> cancel,
                                                     std::shared_ptr<ConversationStates> states,
                                                     const QUuid& conversation)
{
    auto promise = std::make_shared<QPromise<ReadAheadStatistics>>();
    QFuture<ReadAheadStatistics> future = promise->future();
    promise->start();
    container->performYielding(cancel, [promise, promptText = prompt.toStdString(), probeText = probe.toStdString(),
                                           cancel, states = std::move(states), conversation](llm::LoadedModel& model) {
        ReadAheadStatistics statistics;
        std::unique_ptr<llm::InferenceState> state;
        // Taken when the job begins, so time spent waiting in the queue is not counted.
        const auto start = std::chrono::steady_clock::now();
        try {
            // The flag may have been set while the job was queued. Nothing is tokenised or checked
            // out then, and `state` is still null after the handlers.
            if (cancel->load())
                throw llm::Cancelled();
            const std::vector<int32_t> input = model.prepareInput(promptText);
            const std::vector<int32_t> other = model.prepareInput(probeText);
            // Given both ends, mismatch stops at the shorter list. Tokens 1 2 3 9 against 1 2 3 7
            // 8 give 3.
            statistics.aheadTokens =
                std::size_t(std::mismatch(input.begin(), input.end(), other.begin(), other.end()).first - input.begin());
            state = states->checkOut(conversation, model, input);
            // The state outlives this job, so the borrowed flag has to be taken out of it however
            // the block is left; a later job could otherwise look at a flag that is gone. The
            // guard runs before the handlers and so before the check-in.
            struct CancelFlag {
                llm::InferenceState& state;
                ~CancelFlag() { state.setCancelFlag(nullptr); }
            } flag{*state};
            state->setCancelFlag(cancel.get());
            // what the reply will keep of the state when its question is this one
            statistics.keptTokens = state->keepCommonPrefix(input);
            // in pieces smaller than a step, so that a key pressed in the middle loses little
            for (std::size_t at = statistics.keptTokens; at < statistics.aheadTokens; at += readAheadPiece) {
                // The last piece is cut so that it ends with the common part. With 300 tokens kept
                // of 700 ahead, the pieces are 128, 128, 128 and 16; when the kept part already
                // reaches that far, the loop does not run.
                const std::size_t piece = std::min(readAheadPiece, statistics.aheadTokens - at);
                model.model().forwardAtLowestPriority(*state, std::span(input).subspan(at, piece));
                statistics.readTokens += piece;
            }
        } catch (const llm::Cancelled&) {
            statistics.stopped = true;
            // The loop counts a piece only after its pass returns, so after a cancel the count
            // comes from the state itself: position 560 with 300 kept gives 260. The min keeps the
            // unsigned subtraction from wrapping round if the position is below the kept count.
            if (state)
                statistics.readTokens = state->position() - std::min(state->position(), statistics.keptTokens);
        } catch (const std::exception& error) {
            // the reply meets the same failure and reports it
            qWarning().noquote() << "Reading ahead failed:" << error.what();
            statistics.stopped = true;
        }
        if (state)
            states->checkIn(conversation, std::move(state));
        statistics.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        promise->addResult(statistics);
        promise->finish();
    });
    return future;
}

// A job rather than a direct call, because writing needs the loaded model. It shares ownership of
// the states, so they stay alive until it has run, but does not hold the container.
std::future<void> ModelRuntime::persist(const std::shared_ptr<llm::ModelContainer>& container,
                                        const std::shared_ptr<ConversationStates>& states, const QUuid& conversation,
                                        const QString& nextPrompt)
{
    return container->perform([states, conversation, text = nextPrompt.toStdString()](llm::LoadedModel& model) {
        states->persist(conversation, model, text);
    });
}
