#include "store/MarlixDocument.h"

#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/ModelContext.h"

MarlixDocument::MarlixDocument(const QString& fileName, qint64 pageCount, QObject* parent)
    : MarlixDocument(QUuid::createUuid(), fileName, QDateTime::currentDateTimeUtc(), pageCount, parent)
{
}

MarlixDocument::MarlixDocument(const QUuid& id, const QString& fileName, const QDateTime& addedAt, qint64 pageCount,
                               QObject* parent)
    : StoredRecord(id, parent)
    , m_fileName(fileName)
    , m_addedAt(addedAt.toUTC())
    , m_pageCount(pageCount)
{
}

MarlixDocument::~MarlixDocument()
{
    if (m_conversation)
        m_conversation->m_documents.removeOne(this);
    for (DocumentChunk* chunk : std::as_const(m_chunks))
        chunk->m_document = nullptr;
}

void MarlixDocument::setConversation(Conversation* conversation)
{
    if (conversation == m_conversation)
        return;
    if (m_conversation)
        m_conversation->detachDocument(this);
    m_conversation = conversation;
    if (conversation)
        conversation->attachDocument(this);
    emit conversationChanged();
    noteChanged();
    if (conversation && conversation->context() && !context())
        conversation->context()->adopt(this);
}

QList<DocumentChunk*> MarlixDocument::chunks() const
{
    ensureChunksLoaded();
    return m_chunks;
}

QList<QObject*> MarlixDocument::chunkObjects() const
{
    ensureChunksLoaded();
    return {m_chunks.cbegin(), m_chunks.cend()};
}

void MarlixDocument::appendChunk(DocumentChunk* chunk)
{
    if (chunk)
        chunk->setDocument(this);
}

void MarlixDocument::ensureChunksLoaded() const
{
    if (m_chunksLoaded)
        return;
    m_chunksLoaded = true;
    if (context())
        context()->loadChunks(const_cast<MarlixDocument*>(this));
}

void MarlixDocument::attachChunk(DocumentChunk* chunk)
{
    ensureChunksLoaded();
    if (m_chunks.contains(chunk))
        return;
    m_chunks.append(chunk);
    emit chunksChanged();
}

void MarlixDocument::detachChunk(DocumentChunk* chunk)
{
    ensureChunksLoaded();
    if (m_chunks.removeOne(chunk))
        emit chunksChanged();
}
