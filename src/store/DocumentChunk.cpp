/*
 * Holds a passage with its encoded vector and keeps its link to the owning document in step from
 * the chunk's side. New chunks get a fresh id and encode their vector, then share the constructor
 * used for stored ones. Saving hands the chunk to the StoreDatabase.
 */
#include "store/DocumentChunk.h"

#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"
#include "store/StoreDatabase.h"
#include "store/StoreSaveRank.h"

DocumentChunk::DocumentChunk(const QString& text, qint64 index, std::span<const double> embedding, qint64 page,
                             QObject* parent)
    : DocumentChunk(QUuid::createUuid(), text, index, encodeEmbedding(embedding), page, parent)
{ }

DocumentChunk::DocumentChunk(const QUuid& id, const QString& text, qint64 index, const QByteArray& embeddingData,
                             qint64 page, QObject* parent)
    : StoredRecord(id, parent)
    , m_text(text)
    , m_index(index)
    , m_page(page)
    , m_embeddingData(embeddingData)
{ }

DocumentChunk::~DocumentChunk()
{
    // Touches only the list in memory, so destroying a chunk never makes the document read its
    // stored chunks.
    if (m_document)
        m_document->m_chunks.removeFromMemory(this);
}

void DocumentChunk::setEmbedding(std::span<const double> embedding)
{
    QByteArray data = encodeEmbedding(embedding);
    // Compares encoded bytes, not numbers: 0.0 and -0.0 differ, while identical NaN patterns count
    // as unchanged.
    if (data == m_embeddingData)
        return;
    m_embeddingData = std::move(data);
    emit embeddingDataChanged();
    noteChanged();
}

void DocumentChunk::setDocument(MarlixDocument* document)
{
    changeOwner(this, m_document, document, &MarlixDocument::detachChunk, &MarlixDocument::attachChunk,
                [this] { emit documentChanged(); });
}

int DocumentChunk::saveRank() const
{
    return StoreSaveRank::chunk;
}

bool DocumentChunk::write(StoreDatabase& database, QString* error) const
{
    return database.write(*this, error);
}

StoredRecord* DocumentChunk::owner() const
{
    return m_document;
}
