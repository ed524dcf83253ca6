#pragma once

#include "documents/SentenceEmbedding.h"

#include <functional>
#include <memory>

// Turns a text into its English sentence-embedding vector.
//
// The sentence embedding is asked for on the first call with a non-blank text
// and kept for the rest of the process; while it is unavailable every such
// call asks again. Vectors are passed through exactly as the model gives them.
// Confined to the GUI thread: there is no lock.
class EmbeddingService {
public:
    // Gives the English sentence embedding, or null while none is available.
    using Loader = std::function<std::unique_ptr<SentenceEmbedding>()>;

    // The one process-wide instance, with the built-in English embedding.
    static EmbeddingService& shared();

    explicit EmbeddingService(Loader loadEnglish);
    EmbeddingService(const EmbeddingService&) = delete;
    EmbeddingService& operator=(const EmbeddingService&) = delete;

    // The vector for `text` without its leading and trailing white space and
    // line ends, or nothing when that is empty or no vector is available.
    std::optional<std::vector<double>> embed(const QString& text);

private:
    Loader m_loadEnglish;
    std::unique_ptr<SentenceEmbedding> m_embedding;
};
