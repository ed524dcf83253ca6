#pragma once

#include "documents/SentenceEmbedding.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

// Turns a text into its English sentence-embedding vector.
//
// The sentence embedding is asked for on the first call with a non-blank text and kept until the
// service is reset; while it is unavailable every such call asks again. Vectors are passed through
// exactly as the model gives them. Calls may come from several threads at once (the importer
// embeds at the lowest priority while a question is embedded on the GUI thread): only the
// loading takes turns, the embeddings run as the model lets them (a question never waits for a
// background embedding).
namespace llm {
class SharedThreadPool;
}

class QThreadPool;

class EmbeddingService {
public:
    // Gives the English sentence embedding, or null while none is available.
    using Loader = std::function<std::unique_ptr<SentenceEmbedding>()>;

    // The one process-wide instance: the neural sentence encoder in encoderDirectory(), and
    // nothing (no vectors) while that folder holds no encoder it can load.
    static EmbeddingService& shared();
    // Where shared() finds its encoder: a sentence-transformers repository as downloaded (the
    // app's models folder, or --embedding-model DIR). Setting another folder drops the loaded
    // encoder; the next call loads the new one.
    static void setEncoderDirectory(const QString& directory);
    static QString encoderDirectory();
    // The threads shared()'s encoder computes on: those of the language model, so that the two
    // take turns instead of running twice as many threads as there are cores. Without it the
    // encoder has threads of its own. Setting others drops the loaded encoder.
    static void setEncoderThreads(std::shared_ptr<llm::SharedThreadPool> threads);

    // Where embeddings the user does not wait for run (documents embedded again by a newer
    // encoder): threads at the lowest OS priority (SCHED_IDLE on Linux), so that they take only
    // time no other program wants; the encoder's workers follow them there
    // (llm::SharedThreadPool). One thread: embeddings take turns anyway. From the GUI thread.
    static QThreadPool* backgroundThreads();
    // Where a document's chunks are embedded as it is imported, which the user waits for (its
    // progress is on the chip): a thread at normal priority, off the GUI thread. At the lowest
    // priority an import would wait as long as any other program keeps the cores busy.
    static QThreadPool* importThreads();

    explicit EmbeddingService(Loader loadEnglish);
    EmbeddingService(const EmbeddingService&) = delete;
    EmbeddingService& operator=(const EmbeddingService&) = delete;

    // The vector for `text` (a passage of a document) without its leading and trailing white
    // space and line ends, or nothing when that is empty or no vector is available.
    std::optional<std::vector<double>> embed(const QString& text);
    // The same for a question asked of the passages.
    std::optional<std::vector<double>> embedQuery(const QString& text);

    // Loads the embedding if it is not loaded yet (to have it ready before the first question).
    bool isAvailable();
    // The loaded embedding's identity (SentenceEmbedding::identity), loading it if need be; empty
    // while none is available.
    QString identity();
    // Forgets the loaded embedding: the next call asks the loader again.
    void reset();

private:
    std::shared_ptr<SentenceEmbedding> embedding();  // loaded if need be

    Loader m_loadEnglish;
    std::shared_ptr<SentenceEmbedding> m_embedding;
    std::mutex m_mutex;
};
