#pragma once

#include "session/LoadState.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

class Conversation;
class ConversationListModel;
class ConversationImporters;
class MessageDrafts;
class StoreContext;
class DocumentReembedder;
class ModelManager;
class LocalServer;

// The logic of the root view: owns the window's ModelManager and its document imports, picks the
// screen from its
// LoadState, owns the conversation selection and makes and deletes conversations.
//
// The selection is an id; the selected conversation is the element of the live conversation list
// with that id, so a selection whose conversation disappears reads as none. The selection changes
// only when another conversation is selected or the selected one goes away; a conversation moving
// in the list (it was updated) changes only the selected row, so its chat pane stays as it is.
class ContentController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(StoreContext* context READ context WRITE setContext NOTIFY contextChanged)
    Q_PROPERTY(ModelManager* manager READ manager CONSTANT)
    // The OpenAI-compatible server the window runs over its model (ondrel --serve PORT).
    Q_PROPERTY(LocalServer* server READ server CONSTANT)
    // The window's document imports, one importer per conversation.
    Q_PROPERTY(ConversationImporters* imports READ imports CONSTANT)
    // The window's unsent messages, one per conversation.
    Q_PROPERTY(MessageDrafts* drafts READ drafts CONSTANT)
    // Where the PDF picker opens: the folder files were last picked from in this window, at
    // first the home folder.
    Q_PROPERTY(QUrl pickerFolder READ pickerFolder WRITE setPickerFolder NOTIFY pickerFolderChanged)
    Q_PROPERTY(ConversationListModel* conversations READ conversations NOTIFY contextChanged)
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(QString storeError READ storeError NOTIFY contextChanged)
    // The store could not be opened because its file is damaged: the error screen then offers to
    // read it (openDamagedStoreReadOnly()) or to set it aside and start anew (setDamagedStoreAside()).
    Q_PROPERTY(bool storeDamaged READ storeDamaged NOTIFY contextChanged)
    // The folder of the store file, for the error screen's "Open the Folder"; empty without a store.
    Q_PROPERTY(QUrl storeFolder READ storeFolder NOTIFY contextChanged)
    // A line shown above the conversations about a damaged store: that it is open read-only, or
    // where it was set aside. Empty otherwise.
    Q_PROPERTY(QString storeNotice READ storeNotice NOTIFY contextChanged)
    Q_PROPERTY(QUuid selectedConversationID READ selectedConversationID NOTIFY selectionChanged)
    Q_PROPERTY(Conversation* selectedConversation READ selectedConversation NOTIFY selectionChanged)
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectedRowChanged)
    // A model folder to load as it is (offline, no consent, no download); set before start().
    Q_PROPERTY(QString localModelDirectory READ localModelDirectory WRITE setLocalModelDirectory NOTIFY
                   localModelDirectoryChanged)
    // The hub repository the model is downloaded from (ModelManager::repositoryID); set before
    // start(). An empty text leaves the manager's own choice.
    Q_PROPERTY(QString modelRepository READ modelRepository WRITE setModelRepository NOTIFY modelRepositoryChanged)
    Q_MOC_INCLUDE("store/ConversationListModel.h")
    Q_MOC_INCLUDE("store/StoreContext.h")
    Q_MOC_INCLUDE("session/ModelManager.h")
    Q_MOC_INCLUDE("app/LocalServer.h")
    Q_MOC_INCLUDE("documents/ConversationImporters.h")
    Q_MOC_INCLUDE("app/MessageDrafts.h")

public:
    enum class Screen {
        Loading,  // notLoaded, loading
        FirstLaunch,  // awaitingConsent
        DownloadError,  // error
        Conversations,  // ready
        StoreError,  // the store could not be opened
    };
    Q_ENUM(Screen)

    explicit ContentController(QObject* parent = nullptr);
    ~ContentController() override;

    static Screen screenFor(const LoadState& state);

    StoreContext* context() const { return m_context; }
    void setContext(StoreContext* context);
    ModelManager* manager() const { return m_manager; }
    LocalServer* server() const { return m_server; }
    ConversationImporters* imports() const { return m_imports; }
    MessageDrafts* drafts() const { return m_drafts; }
    QUrl pickerFolder() const { return m_pickerFolder; }
    void setPickerFolder(const QUrl& folder);
    ConversationListModel* conversations() const;
    Screen screen() const;
    QString storeError() const;
    bool storeDamaged() const;
    QUrl storeFolder() const;
    QString storeNotice() const;
    QString localModelDirectory() const;
    void setLocalModelDirectory(const QString& directory);
    QString modelRepository() const;
    void setModelRepository(const QString& repository);

    QUuid selectedConversationID() const { return m_selectedID; }
    Conversation* selectedConversation() const;
    int selectedRow() const;

    // The start-up task: starts the model manager if nothing has been attempted yet. Runs once.
    Q_INVOKABLE void start();
    // The first-launch button: stores the consent flag, then loads the model.
    Q_INVOKABLE void consentAndLoad();
    // The download-error button: loads again without touching the consent flag.
    Q_INVOKABLE void tryAgain();
    // The loading screen's "Cancel": stops the download and shows the first-launch screen again,
    // from which the download resumes (ModelManager::cancelDownload).
    Q_INVOKABLE void cancelDownload();
    // The damaged-store screen's buttons; once the store is open, the app starts as usual.
    Q_INVOKABLE void openDamagedStoreReadOnly();
    Q_INVOKABLE void setDamagedStoreAside();

    // Selects a new, empty "New Chat" at the top of the list: one already empty (the selected one
    // first; no message, document, running import or typed message) is taken again rather than
    // another one made.
    Q_INVOKABLE void newConversation();
    Q_INVOKABLE void deleteConversation(Conversation* conversation);
    // The sidebar's "Export…": writes `conversation` to the local file `file` as "markdown" or
    // "json". A name ending in the other format's suffix (the suggested name, kept when the other
    // format was chosen in the dialog) gets this format's suffix instead. Returns an empty text
    // when the file is written, or why it is not.
    Q_INVOKABLE QString exportConversation(Conversation* conversation, const QUrl& file, const QString& format);
    // The local path exportConversation writes for `file` in "markdown" or "json"; empty for a
    // file that is not local or an unknown format.
    Q_INVOKABLE static QString exportPath(const QUrl& file, const QString& format);
    // The file name the export's save dialog suggests for `conversation` in "markdown" or "json".
    Q_INVOKABLE QString exportFileName(Conversation* conversation, const QString& format) const;
    // Files given to the window (on its command line, or by a later start): attached, as PDFs, to
    // a new conversation once the model is ready and the store can be written; until then they
    // wait. Files that are not local are left out.
    Q_INVOKABLE void openFiles(const QList<QUrl>& files);
    Q_INVOKABLE void selectConversation(const QUuid& id);
    Q_INVOKABLE void selectRow(int row);
    Q_INVOKABLE void clearSelection();

Q_SIGNALS:
    void contextChanged();
    void screenChanged();
    void selectionChanged();
    void selectedRowChanged();
    void localModelDirectoryChanged();
    void modelRepositoryChanged();
    void pickerFolderChanged();

private:
    // The selected conversation when it is an empty "New Chat", else the newest one; null: none.
    Conversation* emptyNewChat() const;
    void onLoadStateChanged();
    void onModelReady();
    // Rows were added, moved or removed: the selected row may have moved, and a removal may have
    // taken the selected conversation away.
    void onListChanged();
    void onStoreOpenChanged();
    void attachWaitingFiles();

    ModelManager* m_manager;
    LocalServer* m_server;
    ConversationImporters* m_imports;
    MessageDrafts* m_drafts;
    QUrl m_pickerFolder;
    // Documents whose vectors another encoder made are embedded again once the model is ready.
    DocumentReembedder* m_reembedder;
    QPointer<StoreContext> m_context;
    LoadState m_lastLoadState;
    QUuid m_selectedID;
    QList<QUrl> m_waitingFiles;  // openFiles() before the model was ready
    QPointer<Conversation> m_shownSelection;  // the selected conversation last announced
    bool m_started = false;
};
