/*
 * Fits llm::SentenceEncoder to the SentenceEmbedding interface: text goes in as UTF-8 and the
 * floats come back as doubles. Both load overloads turn a std::exception from loading into null
 * and a message, so an object exists only once its encoder has loaded.
 */
#include "documents/NeuralSentenceEmbedding.h"

#include "llm/encoder/SentenceEncoder.h"

namespace {

std::vector<double> widened(const std::vector<float>& values)
{
    return std::vector<double>(values.begin(), values.end());
}

}  // namespace

// The identity is read through m_encoder because the parameter has been moved from by then; this
// relies on m_encoder being declared before m_identity.
NeuralSentenceEmbedding::NeuralSentenceEmbedding(std::unique_ptr<llm::SentenceEncoder> encoder)
    : m_encoder(std::move(encoder))
    , m_identity(QString::fromStdString(m_encoder->identity()))
{ }

// Defined here, where SentenceEncoder is a complete type, as the unique_ptr needs to delete it.
NeuralSentenceEmbedding::~NeuralSentenceEmbedding() = default;

std::unique_ptr<NeuralSentenceEmbedding> NeuralSentenceEmbedding::load(const QString& folder, QString* error,
                                                                       int threads)
{
    try {
        // Plain new, since std::make_unique cannot reach the private constructor.
        return std::unique_ptr<NeuralSentenceEmbedding>(
            new NeuralSentenceEmbedding(llm::SentenceEncoder::load(folder.toStdString(), threads)));
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return nullptr;
    }
}

std::unique_ptr<NeuralSentenceEmbedding> NeuralSentenceEmbedding::load(const QString& folder, QString* error,
                                                                       std::shared_ptr<llm::SharedThreadPool> threads)
{
    // Two arguments select the overload with a thread count, with its default of 0.
    if (!threads)
        return load(folder, error);
    try {
        return std::unique_ptr<NeuralSentenceEmbedding>(
            new NeuralSentenceEmbedding(llm::SentenceEncoder::load(folder.toStdString(), std::move(threads))));
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return nullptr;
    }
}

int NeuralSentenceEmbedding::dimension() const
{
    return static_cast<int>(m_encoder->dimension());
}

std::optional<std::vector<double>> NeuralSentenceEmbedding::vector(const QString& text)
{
    // The role is the only difference from queryVector.
    return widened(m_encoder->embed(text.toStdString(), llm::SentenceEncoder::Role::Document));
}

std::optional<std::vector<double>> NeuralSentenceEmbedding::queryVector(const QString& text)
{
    return widened(m_encoder->embed(text.toStdString(), llm::SentenceEncoder::Role::Query));
}
