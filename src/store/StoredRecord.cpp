#include "store/StoredRecord.h"

#include "store/ModelContext.h"

StoredRecord::StoredRecord(const QUuid& id, QObject* parent)
    : QObject(parent)
    , m_id(id)
{
}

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
