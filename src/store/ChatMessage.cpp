#include "store/ChatMessage.h"

#include "store/Conversation.h"
#include "store/ModelContext.h"
#include "store/StoreDatabase.h"
#include "store/StoreSaveRank.h"

ChatMessage::ChatMessage(MessageRole role, const QString& text, const QDateTime& timestamp, QObject* parent)
    : ChatMessage(QUuid::createUuid(), role, text, timestamp, parent)
{
}

ChatMessage::ChatMessage(const QUuid& id, MessageRole role, const QString& text, const QDateTime& timestamp,
                         QObject* parent)
    : StoredRecord(id, parent)
    , m_role(role)
    , m_text(text)
    , m_timestamp(timestamp.toUTC())
{
}

ChatMessage::~ChatMessage()
{
    if (m_conversation)
        m_conversation->m_messages.removeFromMemory(this);
}

void ChatMessage::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged();
    noteChanged();
}

void ChatMessage::setConversation(Conversation* conversation)
{
    if (conversation == m_conversation)
        return;
    if (m_conversation)
        m_conversation->detachMessage(this);
    m_conversation = conversation;
    if (conversation)
        conversation->attachMessage(this);
    emit conversationChanged();
    noteChanged();
    joinContextOf(conversation);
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
