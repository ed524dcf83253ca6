#pragma once

#include "documents/SentenceEmbedding.h"

#include <memory>

namespace llm {
class SentenceEncoder;
class SharedThreadPool;
}

// The English sentence embedding of a neural sentence encoder from the model hub, run by the
// runtime (llm::SentenceEncoder): passages and questions with the prompts the model prescribes,
// vectors of its fixed dimension (unit length for the models that normalise). Thread-safe.
class NeuralSentenceEmbedding final : public SentenceEmbedding {
public:
    // The encoder in `folder` (a sentence-transformers repository as downloaded), or null with
    // `*error` set when it cannot be loaded. threads = 0: one per core the process may use.
    static std::unique_ptr<NeuralSentenceEmbedding> load(const QString& folder, QString* error = nullptr,
                                                         int threads = 0);
    // The same on threads shared with the language model (null: threads of its own).
    static std::unique_ptr<NeuralSentenceEmbedding> load(const QString& folder, QString* error,
                                                         std::shared_ptr<llm::SharedThreadPool> threads);
    ~NeuralSentenceEmbedding() override;

    std::optional<std::vector<double>> vector(const QString& text) override;
    std::optional<std::vector<double>> queryVector(const QString& text) override;
    QString identity() const override { return m_identity; }
    int dimension() const;

private:
    explicit NeuralSentenceEmbedding(std::unique_ptr<llm::SentenceEncoder> encoder);

    std::unique_ptr<llm::SentenceEncoder> m_encoder;
    QString m_identity;
};
