#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

class Conversation;
class DocumentImporter;
class ConversationImporters;
class QQuickTextDocument;
class MarlixDocument;
class MessageListModel;
class StoreContext;
class ModelManager;

// The logic of one chat pane: its message rows, sending, importing files and removing attached
// documents. Imports belong to the window (ConversationImporters), not to the pane: the pane shows its
// conversation's importer, so an import goes on when the pane is replaced and shows its progress
// again in a later pane. Each file that failed is shown, in any pane of its conversation, until
// the user dismisses it.
class ChatController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Conversation* conversation READ conversation WRITE setConversation NOTIFY conversationChanged)
    Q_PROPERTY(ModelManager* manager READ manager WRITE setManager NOTIFY managerChanged)
    Q_PROPERTY(StoreContext* context READ context WRITE setContext NOTIFY contextChanged)
    Q_PROPERTY(ConversationImporters* imports READ imports WRITE setImports NOTIFY importsChanged)
    // The conversation's importer, from imports; null until both are set.
    Q_PROPERTY(DocumentImporter* importer READ importer NOTIFY importerChanged)
    Q_PROPERTY(MessageListModel* messages READ messages CONSTANT)
    // The attachments area is shown: documents are attached, an import runs or a failed file is
    // still listed.
    Q_PROPERTY(bool showsAttachments READ showsAttachments NOTIFY showsAttachmentsChanged)
    // A reply of this conversation is being produced: the pane shows the stop button.
    Q_PROPERTY(bool replyRunsHere READ replyRunsHere NOTIFY replyChanged)
    // A reply of another conversation is being produced: a message typed here waits in the field
    // until it ends. replyTitle names that conversation.
    Q_PROPERTY(bool replyRunsElsewhere READ replyRunsElsewhere NOTIFY replyChanged)
    Q_PROPERTY(QString replyTitle READ replyTitle NOTIFY replyChanged)
    Q_MOC_INCLUDE("store/Conversation.h")
    Q_MOC_INCLUDE("store/StoreContext.h")
    Q_MOC_INCLUDE("store/MarlixDocument.h")
    Q_MOC_INCLUDE("session/ModelManager.h")
    Q_MOC_INCLUDE("documents/DocumentImporter.h")
    Q_MOC_INCLUDE("documents/ConversationImporters.h")
    Q_MOC_INCLUDE("app/MessageListModel.h")
    Q_MOC_INCLUDE(<QQuickTextDocument>)

public:
    explicit ChatController(QObject* parent = nullptr);
    ~ChatController() override;

    Conversation* conversation() const { return m_conversation; }
    void setConversation(Conversation* conversation);
    ModelManager* manager() const { return m_manager; }
    void setManager(ModelManager* manager);
    StoreContext* context() const { return m_context; }
    void setContext(StoreContext* context);
    ConversationImporters* imports() const { return m_imports; }
    void setImports(ConversationImporters* imports);
    DocumentImporter* importer() const { return m_importer; }
    MessageListModel* messages() const { return m_messages; }
    bool showsAttachments() const;
    bool replyRunsHere() const;
    bool replyRunsElsewhere() const;
    QString replyTitle() const;

    // The text of a multi-line input field exactly as typed, line breaks as "\n". (The field's
    // own text property turns no-break spaces into plain ones.)
    Q_INVOKABLE static QString typedText(QQuickTextDocument* document);
    // True when `text` holds nothing but white space and line breaks.
    Q_INVOKABLE static bool isBlank(const QString& text);

    // Hands the text, unchanged, to the model manager's send. Returns false, taking nothing, while
    // a reply runs or no model is loaded: the text stays with the caller then. Blank text is taken
    // (and ignored by send).
    Q_INVOKABLE bool send(const QString& text);
    // The message field now holds `text`: the model manager may read the prompt ahead once the
    // typing pauses (TypingReadAhead).
    Q_INVOKABLE void typedTextChanged(const QString& text);
    // Streams a new reply into the conversation's newest reply (refused while a reply runs).
    Q_INVOKABLE void regenerate();
    // Stops the running reply; it keeps the text it has so far.
    Q_INVOKABLE void stop();
    // Puts the message's text, as stored, on the clipboard.
    Q_INVOKABLE void copyMessage(const QUuid& messageID);
    // True when at least one of `urls` names a PDF: a drop of them attaches something.
    Q_INVOKABLE static bool offersPdf(const QList<QUrl>& urls);
    // One import per file, in the order given; any file is handed on, the importer checks it.
    Q_INVOKABLE void importFiles(const QList<QUrl>& urls);
    // Deletes the document with its chunks and saves.
    Q_INVOKABLE void removeDocument(MarlixDocument* document);

Q_SIGNALS:
    void conversationChanged();
    void managerChanged();
    void contextChanged();
    void importsChanged();
    void importerChanged();
    void showsAttachmentsChanged();
    void replyChanged();

private:
    // Follows the conversation's importer.
    void updateImporter();
    // Stops following the importer; it forgets lastError of an import that has ended (its
    // failures stay listed).
    void leaveImporter();

    QPointer<Conversation> m_conversation;
    QPointer<ModelManager> m_manager;
    QPointer<StoreContext> m_context;
    QPointer<ConversationImporters> m_imports;
    QPointer<DocumentImporter> m_importer;
    MessageListModel* m_messages;
};
