/*
 * Gives text vectors from one encoder that is loaded on first need and shared by its callers.
 * embed, embedQuery, isAvailable and identity go through embedding(), which runs the loader under
 * m_mutex and hands back a shared pointer, so the model computes after that lock is released. The
 * folder and threads of the process-wide instance are kept apart, under directoryMutex; a setter
 * changes them there and then resets the instance, so the next call loads with the new values.
 */
#include "documents/EmbeddingService.h"

#include "documents/NeuralSentenceEmbedding.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QtGlobal>

namespace {

// Taken inside m_mutex: embedding() holds that one while loadEncoder reads the folder and threads.
// Code holding this mutex must therefore not call into the service, or two threads could wait for
// each other.
std::mutex directoryMutex;
QString directory;
std::shared_ptr<llm::SharedThreadPool> encoderThreads;  // with directoryMutex

// What the files of an encoder folder look like now: a folder that failed to load is tried
// again only once it has changed (a download finished, a file was replaced).
QString folderStamp(const QString& folder)
{
    QString stamp = folder;
    for (const char* name : {"modules.json", "config.json", "tokenizer.json", "model.safetensors"}) {
        // A missing file counts with size 0, so its arrival changes the stamp.
        const QFileInfo file(QDir(folder).filePath(QString::fromLatin1(name)));
        stamp += QLatin1Char(' ') + QString::number(file.size()) + QLatin1Char('@') +
            QString::number(file.lastModified().toMSecsSinceEpoch());
    }
    return stamp;
}

std::unique_ptr<SentenceEmbedding> loadEncoder()
{
    // Needs no lock of its own: loadEncoder runs only as the loader of shared(), with that
    // service's m_mutex held.
    static QString failedStamp;
    const QString folder = EmbeddingService::encoderDirectory();
    if (folder.isEmpty() || !QFileInfo::exists(QDir(folder).filePath(QStringLiteral("modules.json"))))
        return nullptr;
    // Taken before loading, so that a file replaced during a failing load gives another stamp next
    // time and is tried again.
    const QString stamp = folderStamp(folder);
    if (stamp == failedStamp)
        return nullptr;
    QString error;
    std::shared_ptr<llm::SharedThreadPool> threads;
    {
        const std::lock_guard<std::mutex> lock(directoryMutex);
        threads = encoderThreads;
    }
    std::unique_ptr<NeuralSentenceEmbedding> encoder = NeuralSentenceEmbedding::load(folder, &error, threads);
    if (!encoder) {
        // Without this, every text embedded while the folder is broken would read the files and
        // warn again.
        failedStamp = stamp;
        qWarning("The sentence encoder in %s could not be loaded, so passages are chosen by their words alone: %s",
                 qPrintable(folder), qPrintable(error));
    }
    return encoder;
}

}  // namespace

EmbeddingService& EmbeddingService::shared()
{
    static EmbeddingService service(loadEncoder);
    return service;
}

namespace {

// One thread of `priority`, the application's child: its end waits for a running embedding, as it
// does for the global pool, before the service it uses goes.
QThreadPool* embeddingThread(QPointer<QThreadPool>& threads, QThread::Priority priority)
{
    // The QPointer turns null when the application deletes the pool, so a later call makes a new
    // one instead of using a dangling pointer.
    if (!threads) {
        threads = new QThreadPool(QCoreApplication::instance());
        threads->setMaxThreadCount(1);
        threads->setThreadPriority(priority);
    }
    return threads;
}

}  // namespace

QThreadPool* EmbeddingService::backgroundThreads()
{
    static QPointer<QThreadPool> threads;
    return embeddingThread(threads, QThread::IdlePriority);
}

QThreadPool* EmbeddingService::importThreads()
{
    static QPointer<QThreadPool> threads;
    return embeddingThread(threads, QThread::InheritPriority);
}

void EmbeddingService::setEncoderDirectory(const QString& folder)
{
    {
        const std::lock_guard<std::mutex> lock(directoryMutex);
        if (directory == folder)
            return;
        directory = folder;
    }
    // Outside the block above, because reset() takes m_mutex. Nothing is loaded here; that waits
    // for the next call that needs the encoder.
    shared().reset();
}

void EmbeddingService::setEncoderThreads(std::shared_ptr<llm::SharedThreadPool> threads)
{
    {
        const std::lock_guard<std::mutex> lock(directoryMutex);
        if (encoderThreads == threads)
            return;
        encoderThreads = std::move(threads);
    }
    shared().reset();
}

QString EmbeddingService::encoderDirectory()
{
    const std::lock_guard<std::mutex> lock(directoryMutex);
    return directory;
}

EmbeddingService::EmbeddingService(Loader loadEnglish)
    : m_loadEnglish(std::move(loadEnglish))
{ }

std::shared_ptr<SentenceEmbedding> EmbeddingService::embedding()
{
    // Held while loading, so a second caller waits and finds the embedding ready instead of
    // loading it twice. A null result is not remembered here: the next call runs the loader again.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_embedding)
        m_embedding = m_loadEnglish();
    return m_embedding;
}

std::optional<std::vector<double>> EmbeddingService::embed(const QString& text)
{
    // QString::trimmed removes exactly the Zs, Zl and Zp characters, U+0009..U+000D and U+0085.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // This copy of the pointer keeps the model alive to the end of the call, even if another
    // thread calls reset() meanwhile.
    const std::shared_ptr<SentenceEmbedding> model = embedding();
    return model ? model->vector(trimmed) : std::nullopt;
}

std::optional<std::vector<double>> EmbeddingService::embedQuery(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const std::shared_ptr<SentenceEmbedding> model = embedding();
    return model ? model->queryVector(trimmed) : std::nullopt;
}

bool EmbeddingService::isAvailable()
{
    return embedding() != nullptr;
}

QString EmbeddingService::identity()
{
    const std::shared_ptr<SentenceEmbedding> model = embedding();
    return model ? model->identity() : QString();
}

void EmbeddingService::reset()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_embedding.reset();  // calls running on it keep it until they end
}
