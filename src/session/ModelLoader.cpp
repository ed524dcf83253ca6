/*
 * Runs a load on a pool thread and turns its progress and outcome into state on the GUI thread.
 * load() numbers the attempt, gives it a new cancel flag and waits for the worker's result.
 * Meanwhile progress reports come back through the two apply methods, which drop those that
 * isRunningAttempt() rejects. cancel() just raises the flag and changes the label; the final state
 * is set by load() once the worker has returned.
 */
#include "session/ModelLoader.h"

#include "session/LoadFailure.h"
#include "session/ModelRuntime.h"

#include "documents/EmbeddingService.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>
#include <exception>

namespace {

struct LoadOutcome {
    std::shared_ptr<llm::ModelContainer> container;
    LoadFailure failure;
    QString encoderFolder;
};

}  // namespace

ModelLoader::ModelLoader(QObject* parent)
    : QObject(parent)
{ }

ModelLoader::~ModelLoader()
{
    // The worker holds its own reference to this flag, so it can still read it after the loader is
    // gone.
    m_cancel->store(true);
}

void ModelLoader::setState(const LoadState& state)
{
    // The signal goes out even when the new state equals the old one, so progress within a loading
    // state still reaches listeners.
    m_state = state;
    Q_EMIT stateChanged();
}

QString ModelLoader::downloadLabel(double completedBytes, double totalBytes)
{
    const double completedMB = completedBytes / 1'000'000.0;
    const double totalMB = totalBytes / 1'000'000.0;
    if (totalMB > 0) {
        // C printf rounding (an exact half goes to even), which QString::asprintf does not follow.
        char label[96];
        // For example, 2'500'000 of 20'000'000 bytes gives "Downloading: 2 / 20 MB".
        std::snprintf(label, sizeof label, "Downloading: %.0f / %.0f MB", completedMB, totalMB);
        return QString::fromLatin1(label);
    }
    return tr("Downloading...");
}

QString ModelLoader::convertingLabel()
{
    return tr("Converting the model to 4 bits...");
}

LoadProgressReporter ModelLoader::progressReporter()
{
    return LoadProgressReporter(this, m_attempt);
}

QCoro::Task<> ModelLoader::load(ModelLocation location)
{
    if (m_container)
        co_return;
    QPointer<ModelLoader> self(this);
    if (m_attemptRunning) {
        // One attempt at a time: two would fetch into the same files.
        auto finished = qCoro(this, &ModelLoader::attemptFinished);
        co_await finished;
        co_return;
    }

    m_attemptRunning = true;
    m_fromHub = location.localDirectory.isEmpty();
    ++m_attempt;
    // A cancelled attempt leaves its flag raised, so the next one needs its own.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    setState(LoadState::loading(0.0, tr("Preparing...")));

    const LoadProgressReporter reporter = progressReporter();
    const std::shared_ptr<std::atomic<bool>> cancel = m_cancel;
    // The worker works on copies and does not touch the loader, which may be destroyed while it
    // runs.
    QFuture<LoadOutcome> loading = QtConcurrent::run([=]() -> LoadOutcome {
        try {
            if (!location.localDirectory.isEmpty())
                return {ModelRuntime::loadFromFolder(location.localDirectory), {}, {}};
            const ModelRuntime::Companion encoder{location.encoderRepositoryID, location.revision,
                                                  location.encoderFilePatterns, location.encoderBytes};
            LoadOutcome outcome;
            outcome.container = ModelRuntime::loadFromHub(
                location.repositoryID, location.revision, location.filePatterns, location.destination, reporter,
                [&reporter](double fraction) { reporter.converting(fraction); }, cancel.get(),
                location.encoderRepositoryID.isEmpty() ? nullptr : &encoder, &outcome.encoderFolder);
            return outcome;
        } catch (const std::exception& error) {
            return {nullptr, LoadFailure::from(error), {}};
        }
    });
    // Awaited objects are named: GCC 12 destroys the temporaries of a co_await expression twice.
    const LoadOutcome outcome = co_await loading;
    if (!self)
        co_return;

    // Cleared before the state changes, so a slot that asks for a new load in response starts one
    // instead of waiting.
    m_attemptRunning = false;
    if (!outcome.encoderFolder.isEmpty())
        EmbeddingService::setEncoderDirectory(outcome.encoderFolder);
    // The container is tested before the flag: a load that completed despite a late cancel still
    // counts as ready.
    if (outcome.container) {
        m_container = outcome.container;
        setState(LoadState::ready());
    } else if (cancel->load()) {
        setState(LoadState::awaitingConsent());
    } else {
        setState(LoadState::error(outcome.failure.summary, outcome.failure.details));
    }
    Q_EMIT attemptFinished();
}

bool ModelLoader::cancel()
{
    // A load from a local folder is given no cancel flag, so it can't be stopped.
    if (!m_attemptRunning || !m_fromHub || m_cancel->load())
        return false;
    m_cancel->store(true);
    setState(LoadState::loading(m_state.progress(), tr("Cancelling...")));
    return true;
}

bool ModelLoader::isRunningAttempt(quint64 attempt) const
{
    // If attempt 2 is running, a late report from attempt 1 fails the first test. Once the flag is
    // raised, reports no longer overwrite the "Cancelling..." label.
    return attempt == m_attempt && m_attemptRunning && m_state.isLoading() && !m_cancel->load();
}

void ModelLoader::applyProgress(quint64 attempt, double completedBytes, double totalBytes, double fraction)
{
    if (!isRunningAttempt(attempt))
        return;
    // A report without a total keeps the last known sizes, and an unchanged pair sends no signal.
    if (totalBytes > 0 && (totalBytes != m_downloadSize || completedBytes != m_downloadedBytes)) {
        m_downloadSize = totalBytes;
        m_downloadedBytes = completedBytes;
        Q_EMIT downloadSizeChanged();
    }
    setState(LoadState::loading(fraction, downloadLabel(completedBytes, totalBytes)));
}

void ModelLoader::applyConversionProgress(quint64 attempt, double fraction)
{
    if (isRunningAttempt(attempt))
        setState(LoadState::loading(fraction, convertingLabel()));
}
