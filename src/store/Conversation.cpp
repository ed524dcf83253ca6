/*
 * Keeps a conversation's fields and its two lists of children, messages and documents. A child
 * starts each change of the relationship and calls the attach and detach methods here, which edit
 * only the list and emit its signal. Lists of a stored conversation are filled on first use, so
 * code that must not cause a read goes through inMemory instead.
 */
#include "store/Conversation.h"

#include "store/ChatMessage.h"
#include "store/MarlixDocument.h"
#include "store/StoreDatabase.h"
#include "store/StoreSaveRank.h"

#include <algorithm>

Conversation::Conversation(const QString& title, QObject* parent)
    : StoredRecord(QUuid::createUuid(), parent)
    , m_title(title)
    , m_createdAt(QDateTime::currentDateTimeUtc())
    , m_updatedAt(QDateTime::currentDateTimeUtc())
{ }

Conversation::Conversation(const QUuid& id, const QString& title, const QDateTime& createdAt,
                           const QDateTime& updatedAt, QObject* parent)
    : StoredRecord(id, parent)
    , m_title(title)
    , m_createdAt(createdAt.toUTC())
    , m_updatedAt(updatedAt.toUTC())
{
    // The loader captures this and runs later, when the list is first needed. It is given the
    // child's back pointer member so that both sides of the link can be set without going through
    // setConversation, which would report a change. The constructor for new conversations sets no
    // loader, having no stored rows to read.
    m_messages.readOnFirstUse(
        [this](QList<ChatMessage*>& into) { loadChildren(into, this, &ChatMessage::m_conversation); });
    m_documents.readOnFirstUse(
        [this](QList<MarlixDocument*>& into) { loadChildren(into, this, &MarlixDocument::m_conversation); });
}

Conversation::~Conversation()
{
    leaveContext();  // the live query may still read this row while it is removed
    // The back pointers are cleared directly because children may outlive this object's lists:
    // QObject deletes its own children only after these members are gone, and a child's destructor
    // would then reach into a destroyed list. Using inMemory avoids reading rows just to let go of
    // them.
    for (ChatMessage* message : m_messages.inMemory())
        message->m_conversation = nullptr;
    for (MarlixDocument* document : m_documents.inMemory())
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
    // The new time must be in place before the signal, since ConversationListModel compares it in
    // its handler to find the row's new position.
    m_updatedAt = utc;
    emit updatedAtChanged();
    noteChanged();
}

QList<ChatMessage*> Conversation::messages() const
{
    return m_messages.all();
}

QList<QObject*> Conversation::messageObjects() const
{
    const QList<ChatMessage*>& messages = m_messages.all();
    return {messages.cbegin(), messages.cend()};
}

void Conversation::appendMessage(ChatMessage* message)
{
    // Goes through the message so that its pointer, its former conversation's list and this list
    // all change together; attachMessage alone would leave the message's own link unset. A null
    // message is ignored.
    if (message)
        message->setConversation(this);
}

QList<ChatMessage*> Conversation::sortedMessages() const
{
    QList<ChatMessage*> sorted = messages();
    // Stability keeps messages with equal timestamps in the order they were attached: A, B, C with
    // times 5, 3, 5 come out as B, A, C. The sort works on a copy, so messages() keeps its order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ChatMessage* a, const ChatMessage* b) { return a->timestamp() < b->timestamp(); });
    return sorted;
}

QList<QObject*> Conversation::sortedMessageObjects() const
{
    const QList<ChatMessage*> sorted = sortedMessages();
    return {sorted.cbegin(), sorted.cend()};
}

QList<MarlixDocument*> Conversation::documents() const
{
    return m_documents.all();
}

QList<QObject*> Conversation::documentObjects() const
{
    const QList<MarlixDocument*>& documents = m_documents.all();
    return {documents.cbegin(), documents.cend()};
}

int Conversation::saveRank() const
{
    return StoreSaveRank::conversation;
}

bool Conversation::write(StoreDatabase& database, QString* error) const
{
    return database.write(*this, error);
}

QList<StoredRecord*> Conversation::childrenInMemory() const
{
    // Holds just the children already loaded, messages before documents; a list that was never
    // used adds nothing and is not read for this.
    QList<StoredRecord*> children(m_messages.inMemory().cbegin(), m_messages.inMemory().cend());
    children.append(QList<StoredRecord*>(m_documents.inMemory().cbegin(), m_documents.inMemory().cend()));
    return children;
}

void Conversation::attachMessage(ChatMessage* message)
{
    QList<ChatMessage*>& messages = m_messages.edit();
    if (messages.contains(message))
        return;
    messages.append(message);
    emit messagesChanged();
}

void Conversation::detachMessage(ChatMessage* message)
{
    // The signal is sent only when the message was in the list. The message's m_conversation is
    // left for the caller, setConversation, to change.
    if (m_messages.edit().removeOne(message))
        emit messagesChanged();
}

void Conversation::attachDocument(MarlixDocument* document)
{
    // Works as attachMessage does: a document already listed is neither added twice nor signalled,
    // and its own back pointer is not touched here.
    QList<MarlixDocument*>& documents = m_documents.edit();
    if (documents.contains(document))
        return;
    documents.append(document);
    emit documentsChanged();
}

void Conversation::detachDocument(MarlixDocument* document)
{
    if (m_documents.edit().removeOne(document))
        emit documentsChanged();
}
