#include "store/MarlixDocument.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/StoreContext.h"
#include "store/StoreDatabase.h"
#include "store/StoreSaveRank.h"

MarlixDocument::MarlixDocument(const QString& fileName, qint64 pageCount, QObject* parent)
    : StoredRecord(QUuid::createUuid(), parent)
    , m_fileName(fileName)
    , m_addedAt(QDateTime::currentDateTimeUtc())
    , m_pageCount(pageCount)
{ }

MarlixDocument::MarlixDocument(const QUuid& id, const QString& fileName, const QDateTime& addedAt, qint64 pageCount,
                               const QString& embeddingModel, QObject* parent)
    : StoredRecord(id, parent)
    , m_fileName(fileName)
    , m_addedAt(addedAt.toUTC())
    , m_pageCount(pageCount)
    , m_embeddingModel(embeddingModel)
{
    m_chunks.readOnFirstUse(
        [this](QList<DocumentChunk*>& into) { loadChildren(into, this, &DocumentChunk::m_document); });
}

MarlixDocument::~MarlixDocument()
{
    if (m_conversation)
        m_conversation->m_documents.removeFromMemory(this);
    for (DocumentChunk* chunk : m_chunks.inMemory())
        chunk->m_document = nullptr;
}

void MarlixDocument::setConversation(Conversation* conversation)
{
    changeOwner(this, m_conversation, conversation, &Conversation::detachDocument, &Conversation::attachDocument,
                [this] { emit conversationChanged(); });
}

void MarlixDocument::setEmbeddingModel(const QString& model)
{
    if (model == m_embeddingModel)
        return;
    m_embeddingModel = model;
    emit embeddingModelChanged();
    noteChanged();
}

void MarlixDocument::setEmbeddingProgress(const QString& progress)
{
    if (progress == m_embeddingProgress)
        return;
    m_embeddingProgress = progress;
    emit embeddingProgressChanged();
}

QList<DocumentChunk*> MarlixDocument::chunks() const
{
    return m_chunks.all();
}

QList<QObject*> MarlixDocument::chunkObjects() const
{
    const QList<DocumentChunk*>& chunks = m_chunks.all();
    return {chunks.cbegin(), chunks.cend()};
}

void MarlixDocument::appendChunk(DocumentChunk* chunk)
{
    if (chunk)
        chunk->setDocument(this);
}

int MarlixDocument::saveRank() const
{
    return StoreSaveRank::document;
}

bool MarlixDocument::write(StoreDatabase& database, QString* error) const
{
    return database.write(*this, error);
}

StoredRecord* MarlixDocument::owner() const
{
    return m_conversation;
}

QList<StoredRecord*> MarlixDocument::childrenInMemory() const
{
    return {m_chunks.inMemory().cbegin(), m_chunks.inMemory().cend()};
}

void MarlixDocument::detachFromOwner()
{
    if (!m_conversation)
        return;
    m_conversation->detachDocument(this);
    for (ChatMessage* message : m_conversation->m_messages.inMemory())
        message->markSourcesRemoved(id());
    m_conversation = nullptr;  // it may outlive the conversation until deleteLater runs
}

void MarlixDocument::attachChunk(DocumentChunk* chunk)
{
    QList<DocumentChunk*>& chunks = m_chunks.edit();
    if (chunks.contains(chunk))
        return;
    chunks.append(chunk);
    emit chunksChanged();
}

void MarlixDocument::detachChunk(DocumentChunk* chunk)
{
    if (m_chunks.edit().removeOne(chunk))
        emit chunksChanged();
}
