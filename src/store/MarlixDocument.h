#pragma once

#include "store/LazyRecordList.h"
#include "store/StoredRecord.h"

#include <QDateTime>
#include <QList>
#include <QString>

class Conversation;
class DocumentChunk;

// One PDF attached to a conversation. Its chunks are read from disk when first used.
// embeddingModel names the sentence encoder that made its chunks' vectors (EmbeddingService's
// identity; empty for the built-in word embedding of earlier versions): vectors made by another
// encoder than the question's are not compared with it.
class MarlixDocument : public StoredRecord {
    Q_OBJECT
    Q_MOC_INCLUDE("store/Conversation.h")
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    Q_PROPERTY(QDateTime addedAt READ addedAt CONSTANT)
    Q_PROPERTY(qint64 pageCount READ pageCount CONSTANT)
    Q_PROPERTY(QString embeddingModel READ embeddingModel WRITE setEmbeddingModel NOTIFY embeddingModelChanged)
    // While its chunks are being embedded again by another encoder: "Embedding chunk N of M...";
    // empty otherwise. Not stored.
    Q_PROPERTY(QString embeddingProgress READ embeddingProgress WRITE setEmbeddingProgress NOTIFY
                   embeddingProgressChanged)
    Q_PROPERTY(Conversation* conversation READ conversation WRITE setConversation NOTIFY conversationChanged)
    Q_PROPERTY(QList<QObject*> chunks READ chunkObjects NOTIFY chunksChanged)

public:
    // addedAt is the current time (UTC).
    MarlixDocument(const QString& fileName, qint64 pageCount, QObject* parent = nullptr);
    // A document as stored (the context makes these when it reads the store): its chunks are read
    // when first used.
    MarlixDocument(const QUuid& id, const QString& fileName, const QDateTime& addedAt, qint64 pageCount,
                   const QString& embeddingModel, QObject* parent);
    ~MarlixDocument() override;

    QString fileName() const { return m_fileName; }
    QDateTime addedAt() const { return m_addedAt; }
    qint64 pageCount() const { return m_pageCount; }
    QString embeddingModel() const { return m_embeddingModel; }
    void setEmbeddingModel(const QString& model);
    QString embeddingProgress() const { return m_embeddingProgress; }
    void setEmbeddingProgress(const QString& progress);
    Conversation* conversation() const { return m_conversation; }

    // Places the document in `conversation`'s documents at once (before any save), leaving its
    // former conversation's list; null detaches it.
    void setConversation(Conversation* conversation);

    QList<DocumentChunk*> chunks() const;
    QList<QObject*> chunkObjects() const;

    // Sets the chunk's document to this one.
    void appendChunk(DocumentChunk* chunk);

signals:
    void conversationChanged();
    void embeddingModelChanged();
    void embeddingProgressChanged();
    void chunksChanged();

private:
    // The other side of each relationship keeps both sides in step.
    friend class DocumentChunk;
    friend class Conversation;

    int saveRank() const override;
    bool write(StoreDatabase& database, QString* error) const override;
    StoredRecord* owner() const override;
    QList<StoredRecord*> childrenInMemory() const override;
    void detachFromOwner() override;

    void attachChunk(DocumentChunk* chunk);
    void detachChunk(DocumentChunk* chunk);

    QString m_fileName;
    QDateTime m_addedAt;
    qint64 m_pageCount;
    QString m_embeddingModel;
    QString m_embeddingProgress;
    Conversation* m_conversation = nullptr;
    LazyRecordList<DocumentChunk> m_chunks;
};
