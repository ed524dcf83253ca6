/*
 * Drives the window from two states, the store's and the model manager's: a store error decides
 * the screen first, otherwise the load state does. Once the store is open, start() sets the model
 * going; when the model becomes ready, a conversation is selected and the files waiting to be
 * attached are imported. The selection is held as an ID and looked up in the store's list when
 * needed. m_shownSelection remembers the conversation last announced, so a change of the list
 * raises selectionChanged only when the conversation found differs from it.
 */
#include "app/ContentController.h"

#include "app/LocalServer.h"

#include "app/MessageDrafts.h"
#include "app/PickerPaths.h"
#include "documents/DocumentImporter.h"
#include "documents/ConversationImporters.h"
#include "documents/DocumentReembedder.h"
#include "session/ConversationExport.h"
#include "session/ModelManager.h"
#include "session/ReplyGenerator.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/StoreContext.h"

#include <QDateTime>
#include <QFileInfo>

#include <utility>

// m_server and m_lastLoadState use m_manager while they are initialised, so the class has to
// declare m_manager before them.
ContentController::ContentController(QObject* parent)
    : QObject(parent)
    , m_manager(new ModelManager(this))
    , m_server(new LocalServer(m_manager, this))
    , m_imports(new ConversationImporters(this))
    , m_drafts(new MessageDrafts(this))
    , m_pickerFolder(PickerPaths::home())
    , m_reembedder(new DocumentReembedder(this))
    , m_lastLoadState(m_manager->loadState())
{
    connect(m_manager, &ModelManager::loadStateChanged, this, &ContentController::onLoadStateChanged);
}

ContentController::~ContentController() = default;

void ContentController::setPickerFolder(const QUrl& folder)
{
    if (m_pickerFolder == folder)
        return;
    m_pickerFolder = folder;
    Q_EMIT pickerFolderChanged();
}

// NotLoaded and Loading share a screen, so moving between them emits no screenChanged. The switch
// has no default case, which lets a compiler warn when a new kind is not handled; the return below
// it covers a value outside the enumeration.
ContentController::Screen ContentController::screenFor(const LoadState& state)
{
    switch (state.kind()) {
    case LoadState::Kind::NotLoaded:
    case LoadState::Kind::Loading: return Screen::Loading;
    case LoadState::Kind::AwaitingConsent: return Screen::FirstLaunch;
    case LoadState::Kind::Ready: return Screen::Conversations;
    case LoadState::Kind::Error: return Screen::DownloadError;
    }
    return Screen::Loading;
}

void ContentController::setContext(StoreContext* context)
{
    if (m_context == context)
        return;
    if (m_context) {
        // The old context and its list were connected separately, so both are disconnected;
        // otherwise the old list would still drive the selection.
        m_context->conversations()->disconnect(this);
        m_context->disconnect(this);
    }
    m_context = context;
    if (m_context) {
        connect(m_context, &StoreContext::openChanged, this, &ContentController::onStoreOpenChanged);
        auto* list = m_context->conversations();
        connect(list, &QAbstractItemModel::rowsInserted, this, &ContentController::onListChanged);
        connect(list, &QAbstractItemModel::rowsRemoved, this, &ContentController::onListChanged);
        connect(list, &QAbstractItemModel::rowsMoved, this, &ContentController::onListChanged);
        connect(list, &QAbstractItemModel::modelReset, this, &ContentController::onListChanged);
    }
    Q_EMIT contextChanged();
    Q_EMIT screenChanged();
    m_shownSelection = selectedConversation();
    Q_EMIT selectionChanged();
    Q_EMIT selectedRowChanged();
}

ConversationListModel* ContentController::conversations() const
{
    return m_context ? m_context->conversations() : nullptr;
}

QString ContentController::storeError() const
{
    if (!m_context)
        return tr("No conversation store was given to the window.");
    // An empty result means no store error. A store that is not open but has no openError counts
    // as no error too, and the screen then follows the model.
    return m_context->isOpen() ? QString() : m_context->openError();
}

bool ContentController::storeDamaged() const
{
    return m_context && !m_context->isOpen() && m_context->isDamaged();
}

QUrl ContentController::storeFolder() const
{
    if (!m_context || m_context->path().isEmpty())
        return {};
    return QUrl::fromLocalFile(QFileInfo(m_context->path()).absolutePath());
}

QString ContentController::storeNotice() const
{
    if (!m_context || !m_context->isOpen())
        return {};
    if (m_context->isReadOnly())
        return tr("This conversation store is damaged, so it is open read-only: nothing is saved. Export the "
                  "conversations you want to keep (right-click one in the list), then quit Ondrel; on its next "
                  "start it offers to set the damaged file aside and start anew.");
    if (!m_context->setAsidePath().isEmpty())
        return tr("The damaged conversation store was kept, as it was, in %1. These are the conversations of a new "
                  "store.")
            .arg(m_context->setAsidePath());
    return {};
}

void ContentController::openDamagedStoreReadOnly()
{
    if (storeDamaged())
        m_context->openReadOnly(m_context->path());
}

void ContentController::setDamagedStoreAside()
{
    if (storeDamaged())
        m_context->setAsideAndStartNew();
}

void ContentController::onStoreOpenChanged()
{
    // The pointer is the same, but what is read through it, such as the store's error and notice,
    // depends on whether the store is open.
    Q_EMIT contextChanged();
    Q_EMIT screenChanged();
    if (m_context->isOpen())
        start();
}

QString ContentController::localModelDirectory() const
{
    return m_manager->localModelDirectory();
}

void ContentController::setLocalModelDirectory(const QString& directory)
{
    if (directory == m_manager->localModelDirectory())
        return;
    m_manager->setLocalModelDirectory(directory);
    Q_EMIT localModelDirectoryChanged();
}

QString ContentController::modelRepository() const
{
    return m_manager->repositoryID();
}

void ContentController::setModelRepository(const QString& repository)
{
    if (repository.isEmpty() || repository == m_manager->repositoryID())
        return;
    m_manager->setRepositoryID(repository);
    Q_EMIT modelRepositoryChanged();
}

ContentController::Screen ContentController::screen() const
{
    if (!storeError().isEmpty())
        return Screen::StoreError;
    return screenFor(m_manager->loadState());
}

Conversation* ContentController::selectedConversation() const
{
    if (m_selectedID.isNull() || !m_context)
        return nullptr;
    // Searching by ID means that a conversation removed from the list gives null instead of a
    // stale pointer.
    for (Conversation* conversation : m_context->conversations()->conversations())
        if (conversation->id() == m_selectedID)
            return conversation;
    return nullptr;
}

int ContentController::selectedRow() const
{
    Conversation* selected = selectedConversation();
    return selected ? m_context->conversations()->indexOf(selected) : -1;
}

void ContentController::start()
{
    // A call refused because of a store error leaves m_started false, so start() still works once
    // the store opens. After one successful call, further ones do nothing.
    if (m_started || screen() == Screen::StoreError)
        return;
    m_started = true;
    // a server chosen in an earlier session is used again, without loading the local model
    if (m_manager->loadState().kind() == LoadState::Kind::NotLoaded && !m_manager->restoreSavedServer())
        m_manager->start();
}

void ContentController::consentAndLoad()
{
    m_manager->recordConsent();
    m_manager->loadModel();
}

void ContentController::tryAgain()
{
    m_manager->loadModel();
}

void ContentController::cancelDownload()
{
    m_manager->cancelDownload();
}

// Needs a context, which newConversation checks first. The selected conversation is tried before
// the others, so asking for a new chat while in an empty one keeps the selection.
Conversation* ContentController::emptyNewChat() const
{
    // Only a conversation still titled as made can be empty (its first message names it), so only
    // those have their messages and documents read. One with a file being imported or a message
    // typed is in use.
    const auto isEmpty = [this](Conversation* conversation) {
        return conversation && conversation->title() == tr("New Chat") && conversation->messages().isEmpty() &&
            conversation->documents().isEmpty() && !m_imports->isImporting(conversation->id()) &&
            m_drafts->text(conversation->id()).isEmpty();
    };
    if (Conversation* selected = selectedConversation(); isEmpty(selected))
        return selected;
    for (Conversation* conversation : m_context->conversations()->conversations())
        if (isEmpty(conversation))
            return conversation;
    return nullptr;
}

void ContentController::newConversation()
{
    if (!m_context)
        return;
    if (Conversation* empty = emptyNewChat()) {
        empty->setUpdatedAt(QDateTime::currentDateTimeUtc());
        m_context->save();
        selectConversation(empty->id());
        return;
    }
    auto* conversation = new Conversation(tr("New Chat"));
    // Inserted before it is selected, because selectedConversation looks for it in the context's
    // list.
    m_context->insert(conversation);
    m_context->save();
    selectConversation(conversation->id());
}

// Returns an empty string on success and otherwise a message to show. The file written is the one
// exportPath gives, which can differ from `file`, so a caller that asks before overwriting has to
// ask about that path.
QString ContentController::exportConversation(Conversation* conversation, const QUrl& file, const QString& format)
{
    const std::optional<ConversationExport::Format> chosen = ConversationExport::formatFromName(format);
    if (!conversation || !chosen)
        return tr("Nothing to export.");
    if (!file.isLocalFile())
        return tr("Conversations can only be exported to a file on this computer.");
    QString error;
    ConversationExport::writeFile(*conversation, *chosen, exportPath(file, format), &error);
    return error;
}

// Swaps the suffix only when the path ends in that of the other format, in upper or lower case. If
// the suffixes are md and json, notes.md exported as Json becomes notes.json, while notes.txt and
// plain notes stay as they are. Empty for an unknown format or a file that is not local.
QString ContentController::exportPath(const QUrl& file, const QString& format)
{
    const std::optional<ConversationExport::Format> chosen = ConversationExport::formatFromName(format);
    if (!chosen || !file.isLocalFile())
        return {};
    QString path = file.toLocalFile();
    const ConversationExport::Format other = *chosen == ConversationExport::Format::Markdown
        ? ConversationExport::Format::Json
        : ConversationExport::Format::Markdown;
    const QString otherSuffix = QLatin1Char('.') + ConversationExport::suffix(other);
    if (path.endsWith(otherSuffix, Qt::CaseInsensitive))
        path = path.chopped(otherSuffix.size()) + QLatin1Char('.') + ConversationExport::suffix(*chosen);
    return path;
}

QString ContentController::exportFileName(Conversation* conversation, const QString& format) const
{
    const std::optional<ConversationExport::Format> chosen = ConversationExport::formatFromName(format);
    if (!conversation || !chosen)
        return {};
    return ConversationExport::suggestedFileName(*conversation, *chosen);
}

void ContentController::deleteConversation(Conversation* conversation)
{
    if (!m_context || !conversation)
        return;
    // Moves the selection to the first other conversation, or to a new one if this was the last,
    // while the deleted one still exists. The window is then not left showing a removed
    // conversation.
    if (!m_selectedID.isNull() && m_selectedID == conversation->id()) {
        Conversation* next = nullptr;
        for (Conversation* candidate : m_context->conversations()->conversations()) {
            if (candidate->id() != conversation->id()) {
                next = candidate;
                break;
            }
        }
        if (!next) {
            next = new Conversation(tr("New Chat"));
            m_context->insert(next);
        }
        selectConversation(next->id());
    }
    // What is kept by ID elsewhere is cleared before the removal, since the ID is read from the
    // conversation itself.
    m_manager->replies().forgetConversation(conversation->id());
    m_imports->forget(conversation->id());
    m_drafts->setText(conversation->id(), QString());
    m_context->remove(conversation);
    m_context->save();
}

// URLs that are not local files are dropped. The others stay in m_waitingFiles while the store or
// the model is not ready; onLoadStateChanged tries again when the model is.
void ContentController::openFiles(const QList<QUrl>& files)
{
    for (const QUrl& file : files)
        if (file.isLocalFile())
            m_waitingFiles << file;
    attachWaitingFiles();
}

void ContentController::attachWaitingFiles()
{
    if (m_waitingFiles.isEmpty() || !m_context || !m_context->isOpen() || m_context->isReadOnly() ||
        !m_manager->loadState().isReady())
        return;
    // One conversation takes all the waiting files. newConversation selects it and may reuse an
    // empty chat.
    newConversation();
    Conversation* conversation = selectedConversation();
    if (!conversation)
        return;
    // The loop below empties m_waitingFiles before the first import starts, so a nested call of
    // this method does not hand the files over twice.
    DocumentImporter* importer = m_imports->importerFor(conversation->id());
    // The importer queues the files behind one another; each reports through its properties.
    for (const QUrl& file : std::exchange(m_waitingFiles, {}))
        importer->importPDF(file, conversation, m_context);
}

// A null ID clears the selection. The ID is not checked against the list: for one that is not in
// it, selectedConversation gives null.
void ContentController::selectConversation(const QUuid& id)
{
    if (m_selectedID == id)
        return;
    m_selectedID = id;
    m_shownSelection = selectedConversation();
    Q_EMIT selectionChanged();
    Q_EMIT selectedRowChanged();
}

void ContentController::onListChanged()
{
    // A row inserted above shifts the selected row while the conversation stays the same. The row
    // is therefore announced on each change, the selection only when the lookup gives another
    // result, for example null after a removal.
    Q_EMIT selectedRowChanged();
    if (selectedConversation() != m_shownSelection) {
        m_shownSelection = selectedConversation();
        Q_EMIT selectionChanged();
    }
}

void ContentController::selectRow(int row)
{
    if (!m_context)
        return;
    if (Conversation* conversation = m_context->conversations()->conversationAt(row))
        selectConversation(conversation->id());
}

void ContentController::clearSelection()
{
    selectConversation(QUuid());
}

void ContentController::onLoadStateChanged()
{
    const LoadState state = m_manager->loadState();
    if (state == m_lastLoadState)
        return;
    // Compared here because the next line replaces the old state.
    const bool screenMoved = screenFor(state) != screenFor(m_lastLoadState);
    m_lastLoadState = state;
    // Done before screenChanged, so a conversation is already selected when the conversations
    // screen appears. onModelReady goes first: in an empty store it makes the chat that
    // attachWaitingFiles then reuses instead of adding a second one.
    if (state.isReady()) {
        onModelReady();
        attachWaitingFiles();
    }
    if (screenMoved)
        Q_EMIT screenChanged();
}

void ContentController::onModelReady()
{
    if (!m_context)
        return;
    // The function lets the reembedder ask, while it works, whether a reply is being generated.
    if (m_context->isOpen())
        m_reembedder->run(m_context, [manager = m_manager] { return manager->isGenerating(); });
    ConversationListModel* list = m_context->conversations();
    // A selection made earlier is kept. Without one, an empty list gets a new chat; otherwise the
    // conversation in row 0 is selected.
    if (m_selectedID.isNull() && list->count() == 0) {
        newConversation();
        return;
    }
    if (m_selectedID.isNull())
        if (Conversation* newest = list->conversationAt(0))
            selectConversation(newest->id());
}
