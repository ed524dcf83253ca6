/*
 * Holds one message of a conversation: its role, text, time in UTC and the passages its prompt
 * held. The passages are copies, not pointers to chunks, so they stay readable when a document
 * goes; markSourcesRemoved then marks them. setText and setSources ignore an equal value, and
 * otherwise store it, emit their signal and call noteChanged, in that order.
 */
#include "store/ChatMessage.h"

#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"
#include "store/StoreDatabase.h"
#include "store/StoreSaveRank.h"

ChatMessage::ChatMessage(MessageRole role, const QString& text, const QDateTime& timestamp, QObject* parent)
    : ChatMessage(QUuid::createUuid(), role, text, timestamp, {}, parent)
{ }

// The time is converted on the way in: 14:00 at UTC+2 is held as 12:00 UTC.
ChatMessage::ChatMessage(const QUuid& id, MessageRole role, const QString& text, const QDateTime& timestamp,
                         const QList<MessageSource>& sources, QObject* parent)
    : StoredRecord(id, parent)
    , m_role(role)
    , m_text(text)
    , m_timestamp(timestamp.toUTC())
    , m_sources(sources)
{ }

ChatMessage::~ChatMessage()
{
    // Takes the message out of its conversation's list, which would otherwise keep a pointer to a
    // destroyed object.
    if (m_conversation)
        m_conversation->m_messages.removeFromMemory(this);
}

void ChatMessage::setText(const QString& text)
{
    // A null and an empty QString compare equal, so clearing a message that is already empty emits
    // nothing.
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged();
    noteChanged();
}

void ChatMessage::setConversation(Conversation* conversation)
{
    changeOwner(this, m_conversation, conversation, &Conversation::detachMessage, &Conversation::attachMessage,
                [this] { emit conversationChanged(); });
}

int ChatMessage::saveRank() const
{
    return StoreSaveRank::message;
}

bool ChatMessage::write(StoreDatabase& database, QString* error) const
{
    return database.write(*this, error);
}

StoredRecord* ChatMessage::owner() const
{
    return m_conversation;
}

QVariantList ChatMessage::sourceList() const
{
    QVariantList list;
    list.reserve(m_sources.size());
    for (const MessageSource& source : m_sources)
        list.append(QVariantMap{{QStringLiteral("document"), source.fileName},
                                {QStringLiteral("index"), source.index},
                                {QStringLiteral("text"), source.text},
                                {QStringLiteral("page"), source.page},
                                {QStringLiteral("removed"), source.isRemoved()}});
    return list;
}

void ChatMessage::setSources(const QList<DocumentChunk*>& chunks)
{
    QList<MessageSource> sources;
    sources.reserve(chunks.size());
    for (const DocumentChunk* chunk : chunks) {
        // A chunk without a document is still recorded, with a null document ID and an empty file
        // name.
        const MarlixDocument* document = chunk->document();
        sources.append({chunk->id(), document ? document->id() : QUuid(), document ? document->fileName() : QString(),
                        chunk->index(), chunk->text(), chunk->page()});
    }
    if (sources == m_sources)
        return;
    m_sources = sources;
    emit sourcesChanged();
    noteChanged();
}

void ChatMessage::markSourcesRemoved(const QUuid& document)
{
    bool changed = false;
    for (MessageSource& source : m_sources) {
        // Sources already marked are passed over, so a second call for the same document emits no
        // signal.
        if (!source.isRemoved() && source.documentID == document) {
            source = source.asRemoved();
            changed = true;
        }
    }
    if (changed)
        emit sourcesChanged();
}

QList<QUuid> ChatMessage::referredDocuments() const
{
    QList<QUuid> documents;
    for (const MessageSource& source : m_sources) {
        // Lists each document once, in the order of first use: sources from A, B and A give A, B.
        if (!source.isRemoved() && !documents.contains(source.documentID))
            documents.append(source.documentID);
    }
    return documents;
}
