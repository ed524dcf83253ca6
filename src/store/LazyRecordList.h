#pragma once

#include <QList>

#include <functional>
#include <utility>

// The elements of a to-many relationship (a conversation's messages and documents, a document's
// chunks). For a record read from the store, the stored elements are read when the list is first
// used, so opening a store with many conversations reads only the conversations.
//
// Where records change: every change of a field or a relationship goes through the records'
// non-const setters (which notify and mark the record for the next save) and the context's
// insert/remove. The one exception is here: the getters that QML and the session read are const,
// and the first read of a stored list fills it from the store. That is why only this helper's
// members are mutable.
template <typename Record>
class LazyRecordList {
public:
    // Reads the stored elements into `into`; called at most once, on the first use of the list.
    using Reader = std::function<void(QList<Record*>& into)>;

    void readOnFirstUse(Reader reader) { m_reader = std::move(reader); }

    // The whole list, read from the store first when needed.
    const QList<Record*>& all() const
    {
        if (m_reader) {
            // Cleared before reading: whatever the reader touches sees the list as read.
            const Reader reader = std::exchange(m_reader, nullptr);
            reader(m_items);
        }
        return m_items;
    }

    // The whole list, for a change by the owner.
    QList<Record*>& edit()
    {
        all();
        return m_items;
    }

    // The elements in memory now, without reading the store (cascades and teardown).
    const QList<Record*>& inMemory() const { return m_items; }
    void removeFromMemory(Record* record) { m_items.removeOne(record); }

private:
    mutable QList<Record*> m_items;
    mutable Reader m_reader;
};
