#pragma once

#include <QObject>
#include <QUuid>

class ModelContext;

// What the four record types share: the UUID identity and the tie to the ModelContext that stores
// them. Records compare by identity (pointer): the context keeps one object per stored row.
//
// Ownership: a record that is not yet in a context belongs to whoever created it (its QObject
// parent, or the caller when it has none). Once it is inserted into a context, or attached to a
// record that is, the context becomes its QObject parent and owns it; deleting it through the
// context (remove) destroys it later with deleteLater(). Do not delete a record a context owns,
// and create records with new: the context becomes their parent.
class StoredRecord : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)

public:
    ~StoredRecord() override;

    QUuid id() const { return m_id; }

    // The context that stores this record; null before insertion.
    ModelContext* context() const { return m_context; }

protected:
    StoredRecord(const QUuid& id, QObject* parent);

    // Marks the record for the next save of its context (no-op outside a context).
    void noteChanged();
    // Drops the record from its context; called by destructors while the whole object is intact.
    void leaveContext();

private:
    friend class ModelContext;

    QUuid m_id;
    ModelContext* m_context = nullptr;
    bool m_stored = false; // a row for this record exists on disk
    bool m_dirty = false;  // the row must be written by the next save
};
