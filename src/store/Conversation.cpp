#include "store/Conversation.h"

#include "store/ChatMessage.h"
#include "store/MarlixDocument.h"
#include "store/ModelContext.h"

#include <algorithm>

Conversation::Conversation(const QString& title, QObject* parent)
    : StoredRecord(QUuid::createUuid(), parent)
    , m_title(title)
    , m_createdAt(QDateTime::currentDateTimeUtc())
    , m_updatedAt(QDateTime::currentDateTimeUtc())
{
}

Conversation::Conversation(const QUuid& id, const QString& title, const QDateTime& createdAt,
                           const QDateTime& updatedAt, QObject* parent)
    : StoredRecord(id, parent)
    , m_title(title)
    , m_createdAt(createdAt.toUTC())
    , m_updatedAt(updatedAt.toUTC())
{
}

Conversation::~Conversation()
{
    leaveContext(); // the live query may still read this row while it is removed
    for (ChatMessage* message : std::as_const(m_messages))
        message->m_conversation = nullptr;
    for (MarlixDocument* document : std::as_const(m_documents))
        document->m_conversation = nullptr;
}

void Conversation::setTitle(const QString& title)
{
    if (title == m_title)
        return;
    m_title = title;
    emit titleChanged();
    noteChanged();
}

void Conversation::setUpdatedAt(const QDateTime& updatedAt)
{
    const QDateTime utc = updatedAt.toUTC();
    if (!utc.isValid() || utc == m_updatedAt)
        return;
    m_updatedAt = utc;
    emit updatedAtChanged();
    noteChanged();
}

QList<ChatMessage*> Conversation::messages() const
{
    ensureMessagesLoaded();
    return m_messages;
}

QList<QObject*> Conversation::messageObjects() const
{
    ensureMessagesLoaded();
    return {m_messages.cbegin(), m_messages.cend()};
}

void Conversation::appendMessage(ChatMessage* message)
{
    if (message)
        message->setConversation(this);
}

QList<ChatMessage*> Conversation::sortedMessages() const
{
    QList<ChatMessage*> sorted = messages();
    std::stable_sort(sorted.begin(), sorted.end(), [](const ChatMessage* a, const ChatMessage* b) {
        return a->timestamp() < b->timestamp();
    });
    return sorted;
}

QList<QObject*> Conversation::sortedMessageObjects() const
{
    const QList<ChatMessage*> sorted = sortedMessages();
    return {sorted.cbegin(), sorted.cend()};
}

QList<MarlixDocument*> Conversation::documents() const
{
    ensureDocumentsLoaded();
    return m_documents;
}

QList<QObject*> Conversation::documentObjects() const
{
    ensureDocumentsLoaded();
    return {m_documents.cbegin(), m_documents.cend()};
}

void Conversation::ensureMessagesLoaded() const
{
    if (m_messagesLoaded)
        return;
    m_messagesLoaded = true;
    if (context())
        context()->loadMessages(const_cast<Conversation*>(this));
}

void Conversation::ensureDocumentsLoaded() const
{
    if (m_documentsLoaded)
        return;
    m_documentsLoaded = true;
    if (context())
        context()->loadDocuments(const_cast<Conversation*>(this));
}

void Conversation::attachMessage(ChatMessage* message)
{
    ensureMessagesLoaded();
    if (m_messages.contains(message))
        return;
    m_messages.append(message);
    emit messagesChanged();
}

void Conversation::detachMessage(ChatMessage* message)
{
    ensureMessagesLoaded();
    if (m_messages.removeOne(message))
        emit messagesChanged();
}

void Conversation::attachDocument(MarlixDocument* document)
{
    ensureDocumentsLoaded();
    if (m_documents.contains(document))
        return;
    m_documents.append(document);
    emit documentsChanged();
}

void Conversation::detachDocument(MarlixDocument* document)
{
    ensureDocumentsLoaded();
    if (m_documents.removeOne(document))
        emit documentsChanged();
}
