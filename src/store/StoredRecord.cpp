/*
 * Passes a record's change, removal and child-loading requests on to the context it is in; while
 * m_context is null these calls do nothing, so a record can be used before it is inserted.
 */
#include "store/StoredRecord.h"

#include "store/StoreContext.h"

StoredRecord::StoredRecord(const QUuid& id, QObject* parent)
    : QObject(parent)
    , m_id(id)
{ }

StoredRecord::~StoredRecord()
{
    leaveContext();
}

void StoredRecord::leaveContext()
{
    if (m_context)
        m_context->forget(this);
    m_context = nullptr;
}

void StoredRecord::noteChanged()
{
    if (m_context)
        m_context->markDirty(this);
}

void StoredRecord::joinContextOf(const StoredRecord* owner)
{
    // A record that already has a context stays in it, even when owner belongs to another.
    if (owner && owner->m_context && !m_context)
        owner->m_context->adopt(this);
}

void StoredRecord::loadChildren(QList<ChatMessage*>& into) const
{
    if (m_context)
        m_context->loadChildren(this, into);
}

void StoredRecord::loadChildren(QList<MarlixDocument*>& into) const
{
    if (m_context)
        m_context->loadChildren(this, into);
}

void StoredRecord::loadChildren(QList<DocumentChunk*>& into) const
{
    if (m_context)
        m_context->loadChildren(this, into);
}
