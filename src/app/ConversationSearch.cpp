#include "app/ConversationSearch.h"

#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/ModelContext.h"
#include "store/StoreSearch.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

ConversationSearch::ConversationSearch(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    // A new filter removes rows in as many pieces as there are gaps between matches: announce the
    // change once, after them, not once per piece.
    m_rowsChangedLater.setSingleShot(true);
    m_rowsChangedLater.setInterval(0);
    connect(&m_rowsChangedLater, &QTimer::timeout, this, &ConversationSearch::rowsChanged);
    const auto later = [this] { m_rowsChangedLater.start(); };
    connect(this, &QAbstractItemModel::rowsInserted, this, later);
    connect(this, &QAbstractItemModel::rowsRemoved, this, later);
    connect(this, &QAbstractItemModel::modelReset, this, later);
    connect(this, &QAbstractItemModel::rowsMoved, this, later);
    connect(this, &QAbstractItemModel::layoutChanged, this, later);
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
        applyResults({}, false);
        return;
    }
    if (m_context->hasChanges())
        m_context->save();
    const QString path = m_context->path();
    const QString text = m_text;
    // The first conversations found are shown at once; the full list replaces them when done.
    QPointer<ConversationSearch> self(this);
    const auto apply = [self, generation](const QList<StoreSearch::Hit>& hits) {
        if (self && generation == self->m_generation)
            self->applyResults(hits, true);
    };
    auto* watcher = new QFutureWatcher<QList<StoreSearch::Hit>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, apply] {
        watcher->deleteLater();
        apply(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run([path, text, apply] {
        return StoreSearch(path).find(text, [&](const QList<StoreSearch::Hit>& first) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [apply, first] { apply(first); },
                                      Qt::QueuedConnection);
        });
    }));
}

void ConversationSearch::applyResults(const QList<StoreSearch::Hit>& hits, bool filtering)
{
    m_matches.clear();
    for (const StoreSearch::Hit& hit : hits)
        m_matches.insert(hit.conversation, hit.firstMessage);
    m_filtering = filtering;
    invalidateFilter();
    m_rowsChangedLater.stop();
    Q_EMIT rowsChanged();
    Q_EMIT resultsReady();
}
