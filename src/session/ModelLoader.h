#pragma once

#include "session/LoadProgressReporter.h"
#include "session/LoadState.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <atomic>
#include <memory>

namespace llm {
class ModelContainer;
}

// Where a model comes from: a folder loaded as it is, or else the hub repository's files
// matching `filePatterns`, kept up to date under <destination>/<owner>/<repo>. With the hub,
// the sentence encoder's repository (when it has an id) comes along under the same consent and in
// the same progress; once its files are there, the shared EmbeddingService uses them.
struct ModelLocation {
    QString localDirectory;
    QString repositoryID;
    QString revision;
    QStringList filePatterns;
    QString destination;
    QString encoderRepositoryID;
    QStringList encoderFilePatterns;
    double encoderBytes = 0;  // about, until the hub gives its size
};

// Obtains the model and loads it off the GUI thread, publishing progress and outcome as
// state. One attempt runs at a time: a load asked for while one runs waits for it, and a
// load after success returns at once. The loaded model is kept for the loader's life. A
// download can be cancelled; what it fetched stays and the next load resumes it.
//
// Lives on the GUI thread; state is read and written there.
class ModelLoader : public QObject {
    Q_OBJECT

public:
    explicit ModelLoader(QObject* parent = nullptr);
    // A download still running stops within about a second.
    ~ModelLoader() override;

    LoadState state() const { return m_state; }
    void setState(const LoadState& state);
    // The loaded model; null until a load has succeeded.
    const std::shared_ptr<llm::ModelContainer>& container() const { return m_container; }

    QCoro::Task<> load(ModelLocation location);
    // Stops the running download from the hub within about a second (or its conversion to 4
    // bits); the attempt then ends in awaitingConsent, with the files fetched so far kept for the
    // next attempt to resume. Returns false when no download runs (nothing then changes).
    bool cancel();
    // The bytes the download fetches in all, as the hub's listing gives them once it has been
    // read (with the sentence encoder's expected size until its own listing is read), and how
    // many of them are on disk; both 0 until a download has reported.
    double downloadSize() const { return m_downloadSize; }
    double downloadedBytes() const { return m_downloadedBytes; }
    // The progress callback of the latest load attempt.
    LoadProgressReporter progressReporter();

    // "Downloading: 6 / 20 MB" (decimal megabytes) or "Downloading...".
    static QString downloadLabel(double completedBytes, double totalBytes);
    // The label while a repository whose weights are not quantised is converted.
    static QString convertingLabel();

Q_SIGNALS:
    void stateChanged();
    // A load attempt has ended (successfully or not).
    void attemptFinished();
    void downloadSizeChanged();

private:
    friend class LoadProgressReporter;

    // Applies a progress report of load attempt `attempt`.
    void applyProgress(quint64 attempt, double completedBytes, double totalBytes, double fraction);
    void applyConversionProgress(quint64 attempt, double fraction);
    bool isRunningAttempt(quint64 attempt) const;

    LoadState m_state;
    std::shared_ptr<llm::ModelContainer> m_container;
    bool m_attemptRunning = false;
    bool m_fromHub = false;  // the running attempt downloads
    quint64 m_attempt = 0;
    // The running attempt's cancel flag, read by the download on its own thread.
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
    double m_downloadSize = 0;
    double m_downloadedBytes = 0;
};
