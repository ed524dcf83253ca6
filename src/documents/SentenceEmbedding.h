#pragma once

#include <QString>

#include <optional>
#include <vector>

// A sentence-embedding model: one vector of 64-bit values per text, of one fixed length for the
// whole model, comparable under cosine similarity. EmbeddingService holds one behind this
// interface, so tests can put in a model that is missing or fails on chosen texts. Its calls
// may come from several threads at once.
class SentenceEmbedding {
public:
    virtual ~SentenceEmbedding() = default;

    // The vector for a text (a document's passage), or nothing when the model cannot embed it.
    virtual std::optional<std::vector<double>> vector(const QString& text) = 0;
    // The vector for a question asked of the passages; models trained for both sides give the
    // two their own prompts.
    virtual std::optional<std::vector<double>> queryVector(const QString& text) { return vector(text); }
    // Names the model: vectors are comparable only when their identities are equal.
    virtual QString identity() const { return {}; }
};
