#pragma once

#include <QList>
#include <QObject>
#include <QUuid>

class ChatMessage;
class DocumentChunk;
class MarlixDocument;
class StoreContext;
class StoreDatabase;

// What the four record types share: the UUID identity and the tie to the StoreContext that stores
// them. Records compare by identity (pointer): the context keeps one object per stored row.
//
// Ownership: a record that is not yet in a context belongs to whoever created it (its QObject
// parent, or the caller when it has none). Once it is inserted into a context, or attached to a
// record that is, the context becomes its QObject parent and owns it; deleting it through the
// context (remove) destroys it later with deleteLater(). Do not delete a record a context owns,
// and create records with new: the context becomes their parent.
//
// The context knows records only through this class: the private virtual operations below are
// what it asks of each record type, and the protected helpers are how a record reaches its context.
class StoredRecord : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)

public:
    ~StoredRecord() override;

    QUuid id() const { return m_id; }

    // The context that stores this record; null before insertion.
    StoreContext* context() const { return m_context; }

protected:
    StoredRecord(const QUuid& id, QObject* parent);

    // Marks the record for the next save of its context (no-op outside a context).
    void noteChanged();
    // Drops the record from its context; called by destructors while the whole object is intact.
    void leaveContext();

    // Attached to `owner`, this record joins owner's context (with whatever is attached to it).
    void joinContextOf(const StoredRecord* owner);

    // Moves this record (`self`) from the owner `link` holds to `next`, either of which may be
    // null: out of the old owner's children (`detach`), into the new one's (`attach`), then
    // `changed` (the record's signal), marked for the next save and in `next`'s context. Nothing
    // when `next` already is the owner.
    template <typename Child, typename Owner, typename Changed>
    void changeOwner(Child* self, Owner*& link, Owner* next, void (Owner::*detach)(Child*),
                     void (Owner::*attach)(Child*), Changed&& changed)
    {
        if (next == link)
            return;
        if (link)
            (link->*detach)(self);
        link = next;
        if (next)
            (next->*attach)(self);
        changed();
        noteChanged();
        joinContextOf(next);
    }

    // Reads this record's stored children of one kind into `into` as new records of the context
    // (nothing when the record is not stored); the caller links them to itself. Used by the
    // LazyRecordList readers of records read from the store.
    void loadChildren(QList<ChatMessage*>& into) const;
    void loadChildren(QList<MarlixDocument*>& into) const;
    void loadChildren(QList<DocumentChunk*>& into) const;
    // The same, with each child's to-one reference (`link`) set to `owner`.
    template <typename Child, typename Owner>
    void loadChildren(QList<Child*>& into, Owner* owner, Owner* Child::*link) const
    {
        QList<Child*> read;
        loadChildren(read);
        for (Child* child : std::as_const(read))
            child->*link = owner;
        into += read;
    }

private:
    friend class StoreContext;

    // Records are written in ascending rank in a save, so the row a foreign key names is written
    // before the rows that name it.
    virtual int saveRank() const = 0;
    // Writes (inserts or updates) this record's row.
    virtual bool write(StoreDatabase& database, QString* error) const = 0;
    // The record this one belongs to (a message's or document's conversation, a chunk's document).
    virtual StoredRecord* owner() const = 0;
    // The records that belong to this one and are in memory now; never reads the store.
    virtual QList<StoredRecord*> childrenInMemory() const { return {}; }
    // The documents, besides its owner's, that this record's row names (a reply's sources): while
    // one of them is held back from saves, so is this record.
    virtual QList<QUuid> referredDocuments() const { return {}; }
    // Leaves the owner's list quietly, for a record removed by itself (a document).
    virtual void detachFromOwner() { }

    QUuid m_id;
    StoreContext* m_context = nullptr;
    bool m_stored = false;  // a row for this record exists on disk
    bool m_dirty = false;  // the row must be written by the next save
};
