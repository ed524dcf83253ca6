#include "app/ConversationSearch.h"

#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/StoreContext.h"
#include "store/StoreSearch.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// The search thread's niceness: on a busy machine the window's threads come first and a search
// takes what is left; on an idle one it still runs at full speed.
constexpr int searchNiceness = 5;

// Lowers the scheduling priority of the calling thread (on Linux, niceness is per thread).
void yieldToTheWindow()
{
    thread_local bool lowered = false;
    if (!lowered) {
        lowered = true;
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), searchNiceness);
    }
}

}  // namespace

ConversationSearch::ConversationSearch(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    // One search runs at a time (a new one stops the one before), on a thread of its own whose
    // lowered priority stays with it.
    m_searchThread.setMaxThreadCount(1);

    // A new filter removes rows in as many pieces as there are gaps between matches: announce the
    // change once, after them, not once per piece.
    m_rowsChangedLater.setSingleShot(true);
    m_rowsChangedLater.setInterval(0);
    connect(&m_rowsChangedLater, &QTimer::timeout, this, &ConversationSearch::rowsChanged);
    const auto later = [this] {
        forgetSelectedRow();
        m_rowsChangedLater.start();
    };
    connect(this, &QAbstractItemModel::rowsInserted, this, later);
    connect(this, &QAbstractItemModel::rowsRemoved, this, later);
    connect(this, &QAbstractItemModel::modelReset, this, later);
    connect(this, &QAbstractItemModel::rowsMoved, this, later);
    connect(this, &QAbstractItemModel::layoutChanged, this, later);

    // Changes of a conversation come in bursts (a message and the updated date, then a reply's);
    // one search covers them all.
    m_searchAgain.setSingleShot(true);
    m_searchAgain.setInterval(searchAgainDelayMs);
    connect(&m_searchAgain, &QTimer::timeout, this, [this] { search(SearchAgain); });

    m_firstResultsLater.setSingleShot(true);
    connect(&m_firstResultsLater, &QTimer::timeout, this,
            [this] { applyResults(std::exchange(m_firstResults, {}), true); });
}

ConversationSearch::~ConversationSearch()
{
    m_stopSearch.request_stop();
}

void ConversationSearch::setContext(StoreContext* context)
{
    if (m_context == context)
        return;
    if (sourceModel())
        disconnect(sourceModel(), nullptr, this, nullptr);
    m_context = context;
    setSourceModel(context ? context->conversations() : nullptr);
    if (sourceModel()) {
        connect(sourceModel(), &QAbstractItemModel::rowsInserted, this, &ConversationSearch::searchAgainSoon);
        connect(sourceModel(), &QAbstractItemModel::dataChanged, this, &ConversationSearch::searchAgainSoon);
    }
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
    forgetSelectedRow();
    Q_EMIT rowsChanged();
}

int ConversationSearch::selectedRow() const
{
    if (!m_selectedRow) {
        const ConversationListModel* list = m_context ? m_context->conversations() : nullptr;
        const int sourceRow = list ? list->indexOf(m_context->conversation(m_selectedID)) : -1;
        m_selectedRow = sourceRow < 0 ? -1 : mapFromSource(list->index(sourceRow)).row();
    }
    return *m_selectedRow;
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

void ConversationSearch::searchAgainSoon()
{
    if (isSearching() && !m_searchAgain.isActive())
        m_searchAgain.start();
}

void ConversationSearch::search(Occasion occasion)
{
    m_searchAgain.stop();
    m_firstResultsLater.stop();
    m_firstResults.clear();
    m_stopSearch.request_stop();
    m_stopSearch = std::stop_source();
    const quint64 generation = ++m_generation;
    if (!isSearching() || !m_context || !m_context->isOpen()) {
        applyResults({}, false);
        return;
    }
    if (m_context->hasChanges())
        m_context->save();
    const QString path = m_context->path();
    const QString text = m_text;
    // For a new text, the first conversations found are shown if the search is still running
    // firstResultsDelayMs after it began, and the full list replaces them when done. Searching
    // the same text again, the list stays until the full list is in.
    const bool showFirst = occasion == NewText;
    m_searchClock.start();
    QPointer<ConversationSearch> self(this);
    const auto apply = [self, generation](const QList<StoreSearch::Hit>& hits, bool complete) {
        if (!self || generation != self->m_generation)
            return;
        if (complete) {
            self->m_firstResultsLater.stop();
            self->m_firstResults.clear();
            self->applyResults(hits, true);
            return;
        }
        const qint64 wait = firstResultsDelayMs - self->m_searchClock.elapsed();
        if (wait <= 0) {
            self->applyResults(hits, true);
            return;
        }
        self->m_firstResults = hits;
        self->m_firstResultsLater.start(int(wait));
    };
    auto* watcher = new QFutureWatcher<QList<StoreSearch::Hit>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, apply] {
        watcher->deleteLater();
        apply(watcher->result(), true);
    });
    watcher->setFuture(
        QtConcurrent::run(&m_searchThread, [path, text, apply, showFirst, stop = m_stopSearch.get_token()] {
            yieldToTheWindow();
            const auto first = [&](const QList<StoreSearch::Hit>& hits) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [apply, hits] { apply(hits, false); }, Qt::QueuedConnection);
            };
            return StoreSearch(path).find(text, showFirst ? std::function(first) : nullptr,
                                          StoreSearch::firstResultsCount, stop);
        }));
}

void ConversationSearch::applyResults(const QList<StoreSearch::Hit>& hits, bool filtering)
{
    QHash<QUuid, QUuid> matches;
    for (const StoreSearch::Hit& hit : hits)
        matches.insert(hit.conversation, hit.firstMessage);
    // The same conversations again (the full results after the first ones, a search run again
    // after a change that matched nothing new): the rows stay as they are.
    const bool sameRows = filtering == m_filtering &&
        (!filtering ||
         (matches.size() == m_matches.size() &&
          std::all_of(matches.keyBegin(), matches.keyEnd(),
                      [this](const QUuid& id) { return m_matches.contains(id); })));
    m_matches = std::move(matches);
    m_filtering = filtering;
    if (!sameRows)
        invalidateFilter();
    const QString shown = filtering ? m_text : QString();
    if (shown != m_shownText) {
        m_shownText = shown;
        Q_EMIT shownTextChanged();
    }
    m_rowsChangedLater.stop();
    Q_EMIT rowsChanged();
    Q_EMIT resultsReady();
}
