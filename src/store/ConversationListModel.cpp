/*
 * Keeps a flat list of conversations in display order and turns their change signals into row
 * notifications for views. comesBefore alone defines the order: resetTo and sortRows sort whole
 * lists with it, while add and reposition find one place through sortedPosition. track connects a
 * conversation when it gets a row, and remove and resetTo cut those connections when it loses the
 * row. While m_orderHeld is set, reposition leaves rows where they are, and sortRows catches up on
 * release.
 */
#include "store/ConversationListModel.h"

#include <algorithm>

namespace {

// True when `a` belongs above `b` in the list.
bool comesBefore(const Conversation* a, const Conversation* b)
{
    if (a->updatedAt() != b->updatedAt())
        return a->updatedAt() > b->updatedAt();
    if (a->createdAt() != b->createdAt())
        return a->createdAt() > b->createdAt();
    // Distinct ids never tie, so sorting the same rows gives the same result even with the
    // unstable std::sort.
    return a->id() < b->id();
}

}  // namespace

ConversationListModel::ConversationListModel(QObject* parent)
    : QAbstractListModel(parent)
{ }

int ConversationListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent asks for the children of a row, and rows have none.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const
{
    // Rejects an invalid index, one of another model and a row past the end, so the at() below
    // stays in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    Conversation* conversation = m_rows.at(index.row());
    switch (role) {
    case ConversationRole: return QVariant::fromValue(conversation);
    case IdRole: return conversation->id();
    case Qt::DisplayRole:
    case TitleRole: return conversation->title();
    case UpdatedAtRole: return conversation->updatedAt();
    case CreatedAtRole: return conversation->createdAt();
    default: return {};
    }
}

QHash<int, QByteArray> ConversationListModel::roleNames() const
{
    return {
        {ConversationRole, "conversation"}, {IdRole, "id"}, {TitleRole, "title"}, {UpdatedAtRole, "updatedAt"},
        {CreatedAtRole, "createdAt"},
    };
}

Conversation* ConversationListModel::conversationAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr;
}

int ConversationListModel::indexOf(const Conversation* conversation) const
{
    return int(m_rows.indexOf(conversation));
}

void ConversationListModel::resetTo(QList<Conversation*> conversations)
{
    beginResetModel();
    // Disconnected before the rows are replaced: a conversation in both the old and the new list
    // would otherwise be connected twice.
    for (Conversation* conversation : std::as_const(m_rows))
        disconnect(conversation, nullptr, this, nullptr);
    std::sort(conversations.begin(), conversations.end(), comesBefore);
    m_rows = std::move(conversations);
    for (Conversation* conversation : std::as_const(m_rows))
        track(conversation);
    endResetModel();
    emit countChanged();
}

void ConversationListModel::add(Conversation* conversation)
{
    // A second add would give the conversation two rows and double its connections.
    if (m_rows.contains(conversation))
        return;
    // No row has the number -1, so all rows are counted.
    const int row = sortedPosition(conversation, -1);
    beginInsertRows({}, row, row);
    m_rows.insert(row, conversation);
    endInsertRows();
    track(conversation);
    emit countChanged();
}

void ConversationListModel::remove(Conversation* conversation)
{
    const int row = indexOf(conversation);
    if (row < 0)
        return;
    disconnect(conversation, nullptr, this, nullptr);
    beginRemoveRows({}, row, row);
    m_rows.removeAt(row);
    endRemoveRows();
    emit countChanged();
}

void ConversationListModel::track(Conversation* conversation)
{
    // With this as the context object, the connections end with the model, and disconnect can find
    // them by receiver.
    connect(conversation, &Conversation::updatedAtChanged, this, [this, conversation] { reposition(conversation); });
    connect(conversation, &Conversation::titleChanged, this, [this, conversation] { titleChanged(conversation); });
}

void ConversationListModel::setOrderHeld(bool held)
{
    if (m_orderHeld == held)
        return;
    m_orderHeld = held;
    if (!held)
        sortRows();
    emit orderHeldChanged();
}

void ConversationListModel::sortRows()
{
    QList<Conversation*> sorted = m_rows;
    std::stable_sort(sorted.begin(), sorted.end(), comesBefore);
    // Rows before target are already in place, so the wanted row is always found further down and
    // moves up. With rows A B C D and sorted order D A B C, row 3 moves to 0 and the rest then
    // match.
    for (int target = 0; target < sorted.size(); ++target) {
        if (m_rows.at(target) == sorted.at(target))
            continue;
        const int row = int(m_rows.indexOf(sorted.at(target), target + 1));
        beginMoveRows({}, row, row, {}, target);
        m_rows.move(row, target);
        endMoveRows();
    }
}

void ConversationListModel::reposition(Conversation* conversation)
{
    const int row = indexOf(conversation);
    if (row < 0)
        return;
    if (m_orderHeld) {
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed, {UpdatedAtRole});
        return;
    }
    // Its own row is left out of the count, so target is the row it has after the move.
    const int target = sortedPosition(conversation, row);
    if (target != row) {
        // beginMoveRows wants the row to insert before, counted while the old row is still there,
        // so a move down needs one more: from row 1 to 3 it gets 4, while m_rows.move gets 3.
        // Without this, a move down by one would be refused as no move.
        beginMoveRows({}, row, row, {}, target > row ? target + 1 : target);
        m_rows.move(row, target);
        endMoveRows();
    }
    const QModelIndex changed = index(target);
    // Sent after the move, so that it names the new row.
    emit dataChanged(changed, changed, {UpdatedAtRole});
}

void ConversationListModel::titleChanged(Conversation* conversation)
{
    const int row = indexOf(conversation);
    if (row < 0)
        return;
    const QModelIndex changed = index(row);
    // data answers both roles with the title, so both are reported.
    emit dataChanged(changed, changed, {TitleRole, Qt::DisplayRole});
}

int ConversationListModel::sortedPosition(const Conversation* conversation, int ignoreRow) const
{
    // The rows other than ignoreRow are in order, so the position is the number of them that
    // come before the conversation.
    int position = 0;
    for (int row = 0; row < m_rows.size(); ++row) {
        // With rows updated at 9, 7 and 4, a conversation updated at 5 has two rows before it and
        // gets position 2.
        if (row != ignoreRow && comesBefore(m_rows.at(row), conversation))
            ++position;
    }
    return position;
}
