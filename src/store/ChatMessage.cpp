#include "store/ChatMessage.h"

#include "store/Conversation.h"
#include "store/ModelContext.h"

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
        m_conversation->m_messages.removeOne(this);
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
    if (conversation && conversation->context() && !context())
        conversation->context()->adopt(this);
}
