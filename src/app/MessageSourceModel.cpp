/*
 * Keeps its own copy of the current message's sources and answers views from that copy. Setting a
 * message, its sourcesChanged signal and its destruction all lead to reload(), which compares the
 * fresh list with the copy and resets the rows only if they differ. The row and removed counts are
 * computed from the copy, so they move together with the rows.
 */
#include "app/MessageSourceModel.h"

#include "store/ChatMessage.h"

#include <algorithm>

MessageSourceModel::MessageSourceModel(QObject* parent)
    : QAbstractListModel(parent)
{ }

void MessageSourceModel::setMessage(ChatMessage* message)
{
    if (m_message == message)
        return;
    // Drops all connections from the old message to this model, so its later changes no longer
    // cause reloads here.
    if (m_message)
        disconnect(m_message, nullptr, this, nullptr);
    m_message = message;
    if (message) {
        connect(message, &ChatMessage::sourcesChanged, this, &MessageSourceModel::reload);
        connect(message, &QObject::destroyed, this, &MessageSourceModel::reload);
    }
    reload();
    Q_EMIT messageChanged();
}

int MessageSourceModel::removedCount() const
{
    return int(std::count_if(m_sources.begin(), m_sources.end(), [](const MessageSource& s) { return s.isRemoved(); }));
}

int MessageSourceModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_sources.size());
}

QVariant MessageSourceModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MessageSource& source = m_sources.at(index.row());
    switch (role) {
    case FileNameRole: return source.fileName;
    case PassageIndexRole: return source.index;
    case PassageRole:
    case Qt::DisplayRole: return source.text;
    case PageRole: return source.page;
    case RemovedRole: return source.isRemoved();
    }
    return {};
}

QHash<int, QByteArray> MessageSourceModel::roleNames() const
{
    return {{FileNameRole, "fileName"},
            {PassageIndexRole, "passageIndex"},
            {PassageRole, "passage"},
            {PageRole, "page"},
            {RemovedRole, "removed"}};
}

void MessageSourceModel::reload()
{
    // A message being destroyed has no sources left to show (QPointer is already null then).
    const QList<MessageSource> next = m_message ? m_message->sources() : QList<MessageSource>();
    // An equal list causes no reset, so views keep their items.
    if (next == m_sources)
        return;
    beginResetModel();
    m_sources = next;
    endResetModel();
    // Emitted after the reset has ended, so a handler reading the counts sees the new rows.
    Q_EMIT countsChanged();
}
