/*
 * Trims text and passes it to an embedding model loaded on demand.
 */
#include "documents/EmbeddingService.h"

#include "documents/EnglishSentenceEmbedding.h"

EmbeddingService& EmbeddingService::shared()
{
    // Built on the first call, while the lambda puts off the model itself until embed needs it.
    static EmbeddingService service([] { return std::make_unique<EnglishSentenceEmbedding>(); });
    return service;
}

EmbeddingService::EmbeddingService(Loader loadEnglish)
    : m_loadEnglish(std::move(loadEnglish))
{ }

std::optional<std::vector<double>> EmbeddingService::embed(const QString& text)
{
    // QString::trimmed removes exactly the Zs, Zl and Zp characters, U+0009..U+000D and U+0085.
    const QString trimmed = text.trimmed();
    // Checked before loading, so blank text never triggers the model load.
    if (trimmed.isEmpty())
        return std::nullopt;
    if (!m_embedding)
        m_embedding = m_loadEnglish();
    if (!m_embedding)
        return std::nullopt;
    return m_embedding->vector(trimmed);
}
