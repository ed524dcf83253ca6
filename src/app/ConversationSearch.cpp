#include "app/ConversationSearch.h"

#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/ModelContext.h"
#include "store/StoreSearch.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

ConversationSearch::ConversationSearch(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    connect(this, &QAbstractItemModel::rowsInserted, this, &ConversationSearch::rowsChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &ConversationSearch::rowsChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &ConversationSearch::rowsChanged);
    connect(this, &QAbstractItemModel::rowsMoved, this, &ConversationSearch::rowsChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &ConversationSearch::rowsChanged);
}

ConversationSearch::~ConversationSearch() = default;

void ConversationSearch::setContext(ModelContext* context)
{
    if (m_context == context)
        return;
    m_context = context;
    setSourceModel(context ? context->conversations() : nullptr);
    Q_EMIT contextChanged();
    Q_EMIT rowsChanged();
    search();
}

void ConversationSearch::setText(const QString& text)
{
    if (m_text == text)
        return;
    m_text = text;
    Q_EMIT textChanged();
    search();
}

bool ConversationSearch::isSearching() const
{
    return !StoreSearch::matchExpression(m_text).isEmpty();
}

void ConversationSearch::setSelectedID(const QUuid& id)
{
    if (m_selectedID == id)
        return;
    m_selectedID = id;
    Q_EMIT rowsChanged();
}

int ConversationSearch::selectedRow() const
{
    for (int row = 0; row < rowCount(); ++row)
        if (const Conversation* conversation = conversationAt(row); conversation && conversation->id() == m_selectedID)
            return row;
    return -1;
}

Conversation* ConversationSearch::conversationAt(int row) const
{
    if (row < 0 || row >= rowCount() || !m_context)
        return nullptr;
    return m_context->conversations()->conversationAt(mapToSource(index(row, 0)).row());
}

QUuid ConversationSearch::firstMatch(const QUuid& conversation) const
{
    return m_filtering ? m_matches.value(conversation) : QUuid();
}

bool ConversationSearch::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    if (!m_filtering)
        return true;
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
    return m_matches.contains(index.data(ConversationListModel::IdRole).toUuid());
}

void ConversationSearch::search()
{
    const quint64 generation = ++m_generation;
    if (!isSearching() || !m_context || !m_context->isOpen()) {
        m_filtering = false;
        m_matches.clear();
        invalidateFilter();
        Q_EMIT rowsChanged();
        Q_EMIT resultsReady();
        return;
    }
    if (m_context->hasChanges())
        m_context->save();
    const QString path = m_context->path();
    const QString text = m_text;
    auto* watcher = new QFutureWatcher<QList<StoreSearch::Hit>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_generation)
            return; // a newer text is being searched
        m_matches.clear();
        for (const StoreSearch::Hit& hit : watcher->result())
            m_matches.insert(hit.conversation, hit.firstMessage);
        m_filtering = true;
        invalidateFilter();
        Q_EMIT rowsChanged();
        Q_EMIT resultsReady();
    });
    watcher->setFuture(QtConcurrent::run([path, text] { return StoreSearch(path).find(text); }));
}
