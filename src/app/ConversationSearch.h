#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <stop_token>

#include "store/StoreSearch.h"

class Conversation;
class StoreContext;

// The sidebar's list: the window's live conversation list (newest first), filtered while a search
// text with words is set to the conversations whose title, or one of whose messages, holds every
// word (StoreSearch). The store file is searched on a worker thread through a connection of its
// own, so typing never waits for it; unsaved changes are saved first so the newest messages count.
// Until the first results of a new text arrive, the list shows those of the text before. A
// search that ends quickly shows its full list at once; one that is still running after a moment
// shows the conversations found first (from the newest messages), then the full list. So a
// quick search changes the rows once, not twice. A new search stops the one before, so typing
// quickly never keeps several searches running.
// While a search is active it runs again shortly after a conversation is added, renamed or
// updated (a message arrived), so a conversation that now matches appears and one that no longer
// does goes.
class ConversationSearch : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(StoreContext* context READ context WRITE setContext NOTIFY contextChanged)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // The text has words: the list is filtered (once the first results are in).
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY textChanged)
    // The text whose results the list shows (empty while it is not filtered): the words to mark in
    // the rows. It follows `text` when the results do, so the rows change once per result.
    Q_PROPERTY(QString shownText READ shownText NOTIFY shownTextChanged)
    Q_PROPERTY(int count READ count NOTIFY rowsChanged)
    // The row of `selectedID` in the filtered list, or -1.
    Q_PROPERTY(QUuid selectedID READ selectedID WRITE setSelectedID NOTIFY rowsChanged)
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY rowsChanged)
    Q_MOC_INCLUDE("store/StoreContext.h")
    Q_MOC_INCLUDE("store/Conversation.h")

public:
    // How long after a conversation changed the search runs again: long enough to take a new
    // message, the conversation's date and a title in one search.
    static constexpr int searchAgainDelayMs = 250;
    // How long a search of a new text may run before the conversations it found first are shown:
    // a search that ends sooner changes the rows once, and the first results still come within 50 ms.
    static constexpr int firstResultsDelayMs = 40;

    explicit ConversationSearch(QObject* parent = nullptr);
    ~ConversationSearch() override;

    StoreContext* context() const { return m_context; }
    void setContext(StoreContext* context);
    QString text() const { return m_text; }
    void setText(const QString& text);
    bool isSearching() const;
    QString shownText() const { return m_shownText; }
    int count() const { return rowCount(); }
    QUuid selectedID() const { return m_selectedID; }
    void setSelectedID(const QUuid& id);
    int selectedRow() const;

    Q_INVOKABLE Conversation* conversationAt(int row) const;
    // The earliest message of the conversation that matched the search; null when none did.
    Q_INVOKABLE QUuid firstMatch(const QUuid& conversation) const;

Q_SIGNALS:
    void contextChanged();
    void textChanged();
    void shownTextChanged();
    void rowsChanged();
    // Results of the current text have been applied.
    void resultsReady();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    enum Occasion { NewText, SearchAgain };
    void search(Occasion occasion = NewText);
    // A conversation changed while searching: search again soon (once for a burst of changes).
    void searchAgainSoon();
    // Drops the cached row of the selection; the rows or the selection changed.
    void forgetSelectedRow() { m_selectedRow.reset(); }
    // Shows `hits` (filtering) or every conversation (not filtering).
    void applyResults(const QList<StoreSearch::Hit>& hits, bool filtering);

    QPointer<StoreContext> m_context;
    QString m_text;
    QString m_shownText;
    QUuid m_selectedID;
    bool m_filtering = false;
    QHash<QUuid, QUuid> m_matches;  // conversation -> its first matching message (null: the title)
    quint64 m_generation = 0;
    std::stop_source m_stopSearch;  // of the search running, if any
    QTimer m_rowsChangedLater;
    QTimer m_searchAgain;
    QThreadPool m_searchThread;
    QElapsedTimer m_searchClock;  // since the running search began
    QTimer m_firstResultsLater;  // shows m_firstResults once the search has run long enough
    QList<StoreSearch::Hit> m_firstResults;
    mutable std::optional<int> m_selectedRow;
};
