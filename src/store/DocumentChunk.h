#pragma once

#include "store/StoredRecord.h"

#include <QByteArray>
#include <QString>

#include <span>

class MarlixDocument;

// One passage of an attached document with its embedding vector, stored in the byte form of
// EmbeddingCodec.h.
class DocumentChunk : public StoredRecord {
    Q_OBJECT
    Q_MOC_INCLUDE("store/MarlixDocument.h")
    Q_PROPERTY(QString text READ text CONSTANT)
    Q_PROPERTY(qint64 index READ index CONSTANT)
    // The page of its PDF the passage starts on, from 1; 0 when not known (passages stored before
    // pages were kept).
    Q_PROPERTY(qint64 page READ page CONSTANT)
    Q_PROPERTY(QByteArray embeddingData READ embeddingData NOTIFY embeddingDataChanged)
    Q_PROPERTY(MarlixDocument* document READ document WRITE setDocument NOTIFY documentChanged)

public:
    DocumentChunk(const QString& text, qint64 index, std::span<const double> embedding, qint64 page = 0,
                  QObject* parent = nullptr);
    // A chunk as stored (the context makes these when it reads the store).
    DocumentChunk(const QUuid& id, const QString& text, qint64 index, const QByteArray& embeddingData, qint64 page,
                  QObject* parent);
    ~DocumentChunk() override;

    QString text() const { return m_text; }
    qint64 index() const { return m_index; }
    qint64 page() const { return m_page; }
    QByteArray embeddingData() const { return m_embeddingData; }
    MarlixDocument* document() const { return m_document; }

    // A new vector for the chunk (its document's chunks embedded again by another encoder).
    void setEmbedding(std::span<const double> embedding);

    // Moves the chunk to `document`'s chunks (leaving its former document's list); null detaches it.
    void setDocument(MarlixDocument* document);

signals:
    void documentChanged();
    void embeddingDataChanged();

private:
    // The other side of the relationship keeps both sides in step.
    friend class MarlixDocument;

    int saveRank() const override;
    bool write(StoreDatabase& database, QString* error) const override;
    StoredRecord* owner() const override;

    QString m_text;
    qint64 m_index;
    qint64 m_page;
    QByteArray m_embeddingData;
    MarlixDocument* m_document = nullptr;
};
