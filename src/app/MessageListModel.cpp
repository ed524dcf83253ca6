/*
 * Presents a conversation's messages as list rows and keeps them current from three sources. The
 * conversation's messagesChanged leads to reload(), which appends or resets rows; each message's
 * own signals, connected by watch(), refresh or remove its row; and the manager's streaming
 * signals refresh the row of the live reply. Rows hold plain pointers to messages, so every
 * message put into m_rows must also be watched, as its destruction is what takes it out again.
 */
#include "app/MessageListModel.h"

#include "session/ModelManager.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"

MessageListModel::MessageListModel(QObject* parent)
    : QAbstractListModel(parent)
{ }

namespace {

// A null streaming id means that nothing is being produced; without that test a message with a
// null id would count as live.
bool isStreaming(const ChatMessage& message, const ModelManager* manager)
{
    const QUuid streaming = manager ? manager->streamingMessageID() : QUuid();
    return !streaming.isNull() && streaming == message.id();
}

}  // namespace

// The live case comes first, since a reply in progress may still have an empty stored text and
// would otherwise read as no reply. The last line's ellipsis is thus left for an empty message
// that is not the assistant's.
QString MessageListModel::bubbleText(const ChatMessage& message, const ModelManager* manager)
{
    if (isStreaming(message, manager)) {
        const QString text = manager->streamingText();
        return text.isEmpty() ? QStringLiteral("\u2026") : text;
    }
    if (isNoReply(message, manager))
        return tr("No reply");
    return message.text().isEmpty() ? QStringLiteral("\u2026") : message.text();
}

bool MessageListModel::isNoReply(const ChatMessage& message, const ModelManager* manager)
{
    return message.role() == MessageRole::Assistant && message.text().isEmpty() && !isStreaming(message, manager);
}

void MessageListModel::setConversation(Conversation* conversation)
{
    if (m_conversation == conversation)
        return;
    if (m_conversation)
        m_conversation->disconnect(this);
    m_conversation = conversation;
    if (m_conversation)
        connect(m_conversation, &Conversation::messagesChanged, this, &MessageListModel::reload);
    reload();
    Q_EMIT conversationChanged();
}

void MessageListModel::setManager(ModelManager* manager)
{
    if (m_manager == manager)
        return;
    if (m_manager)
        m_manager->disconnect(this);
    m_manager = manager;
    if (m_manager) {
        connect(m_manager, &ModelManager::streamingTextChanged, this, &MessageListModel::onStreamingChanged);
        connect(m_manager, &ModelManager::streamingMessageIDChanged, this, &MessageListModel::onStreamingChanged);
    }
    // m_streamingID still holds the id seen under the previous manager, so this refreshes that row
    // as well as the new manager's.
    onStreamingChanged();
    Q_EMIT managerChanged();
}

int MessageListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ChatMessage* message = m_rows.at(index.row());
    switch (role) {
    case MessageIDRole: return message->id();
    case AuthorRole: return QVariant::fromValue(message->role());
    case BubbleTextRole:
    case Qt::DisplayRole: return bubbleText(*message, m_manager);
    case NewestReplyRole: return index.row() == m_rows.size() - 1 && message->role() == MessageRole::Assistant;
    case MessageObjectRole: return QVariant::fromValue(m_rows.at(index.row()));
    case NoReplyRole: return isNoReply(*message, m_manager);
    }
    return {};
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    return {{MessageIDRole, "messageID"},
            {AuthorRole, "author"},
            {BubbleTextRole, "bubbleText"},
            {NewestReplyRole, "isNewestReply"},
            {MessageObjectRole, "message"},
            {NoReplyRole, "isNoReply"}};
}

// Appends when the present rows are an unchanged prefix of the new list, and resets otherwise.
// With rows A, B, a new list A, B, C inserts row 2 alone, while A, C resets the model. The size
// test must precede std::equal, which would otherwise read past the end of a shorter list.
void MessageListModel::reload()
{
    const QList<ChatMessage*> next = m_conversation ? m_conversation->sortedMessages() : QList<ChatMessage*>();
    const int oldCount = int(m_rows.size());
    // Sending appends messages with the newest timestamps: keep the existing rows then.
    if (next.size() >= m_rows.size() && std::equal(m_rows.begin(), m_rows.end(), next.begin())) {
        if (next.size() == m_rows.size())
            return;
        beginInsertRows({}, oldCount, int(next.size()) - 1);
        for (int row = oldCount; row < next.size(); ++row) {
            m_rows.append(next.at(row));
            watch(next.at(row));
        }
        endInsertRows();
        // The row that was last before the append is no longer the newest; from an empty list this
        // passes -1, which refreshNewest ignores.
        refreshNewest(oldCount - 1);
    } else {
        beginResetModel();
        // A message may be in both the old and the new list, and would be connected twice if its
        // old connections stayed.
        for (ChatMessage* message : std::as_const(m_rows))
            disconnect(message, nullptr, this, nullptr);
        m_rows = next;
        for (ChatMessage* message : std::as_const(m_rows))
            watch(message);
        endResetModel();
    }
    if (oldCount != m_rows.size())
        Q_EMIT countChanged();
}

void MessageListModel::watch(ChatMessage* message)
{
    connect(message, &ChatMessage::textChanged, this, [this, message] {
        refreshRow(message, {BubbleTextRole, Qt::DisplayRole, NoReplyRole});
    });
    // QObject emits destroyed from its own destructor, when the ChatMessage part is already gone,
    // so the pointer is only compared here, never read through. Removing the last row can make the
    // one before it the newest, hence the refresh that follows.
    connect(message, &QObject::destroyed, this, [this, message] {
        const int row = int(m_rows.indexOf(message));
        if (row < 0)
            return;
        beginRemoveRows({}, row, row);
        m_rows.removeAt(row);
        endRemoveRows();
        refreshNewest(int(m_rows.size()) - 1);
        Q_EMIT countChanged();
    });
}

void MessageListModel::refreshRow(const ChatMessage* message, const QList<int>& roles)
{
    // The cast only matches the list's element type for the search; the message is not changed.
    const int row = int(m_rows.indexOf(const_cast<ChatMessage*>(message)));
    if (row >= 0)
        Q_EMIT dataChanged(index(row), index(row), roles);
}

void MessageListModel::refreshNewest(int row)
{
    if (row >= 0 && row < m_rows.size())
        Q_EMIT dataChanged(index(row), index(row), {NewestReplyRole});
}

// Refreshes the row that was live and the row that is live now: when a reply ends, its bubble must
// go from the live text to the stored one. While tokens arrive both ids are the same, and the loop
// stops after the first, so the row is signalled once. A null id finds no row.
void MessageListModel::onStreamingChanged()
{
    const QUuid current = m_manager ? m_manager->streamingMessageID() : QUuid();
    const QList<QUuid> touched = {m_streamingID, current};
    m_streamingID = current;
    for (const QUuid& id : touched) {
        const int row = rowOf(id);
        if (row >= 0)
            Q_EMIT dataChanged(index(row), index(row), {BubbleTextRole, Qt::DisplayRole, NoReplyRole});
        if (id == current)
            break;
    }
}

int MessageListModel::rowOf(const QUuid& id) const
{
    if (id.isNull())
        return -1;
    // The streaming reply is the newest message, so search from the end.
    for (int row = int(m_rows.size()) - 1; row >= 0; --row)
        if (m_rows.at(row)->id() == id)
            return row;
    return -1;
}
