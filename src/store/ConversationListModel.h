#pragma once

#include "store/Conversation.h"

#include <QAbstractListModel>
#include <QList>

// The live query of a StoreContext: every conversation it holds, newest updatedAt first (ties:
// newer createdAt first, then by id, so the order is total). Rows are inserted, removed and moved
// as conversations are inserted, deleted or change updatedAt; a title change updates its row.
// While the order is held (orderHeld), a conversation whose updatedAt changes keeps its row, so a
// view can keep the rows where the user is pointing; when it is released, the rows that are out
// of place move to their places. Rows inserted while it is held still go where they belong among
// the rows before them. Owned by its StoreContext.
class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool orderHeld READ isOrderHeld WRITE setOrderHeld NOTIFY orderHeldChanged)

public:
    enum Role {
        ConversationRole = Qt::UserRole + 1,  // "conversation": the Conversation object
        IdRole,  // "id": QUuid
        TitleRole,  // "title"
        UpdatedAtRole,  // "updatedAt"
        CreatedAtRole,  // "createdAt"
    };
    Q_ENUM(Role)

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_rows.size()); }
    Q_INVOKABLE Conversation* conversationAt(int row) const;  // null when out of range
    Q_INVOKABLE int indexOf(const Conversation* conversation) const;  // -1 when absent
    QList<Conversation*> conversations() const { return m_rows; }
    bool isOrderHeld() const { return m_orderHeld; }
    void setOrderHeld(bool held);

signals:
    void countChanged();
    void orderHeldChanged();

private:
    friend class StoreContext;

    explicit ConversationListModel(QObject* parent);

    void resetTo(QList<Conversation*> conversations);
    void add(Conversation* conversation);
    void remove(Conversation* conversation);
    void track(Conversation* conversation);
    void reposition(Conversation* conversation);
    void titleChanged(Conversation* conversation);
    int sortedPosition(const Conversation* conversation, int ignoreRow) const;
    // Moves each row that is out of order to its place, one move per row.
    void sortRows();

    QList<Conversation*> m_rows;
    bool m_orderHeld = false;
};
