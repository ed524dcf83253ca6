/*
 * Joins a conversation, the model manager, the store and the conversation's importer for one pane,
 * and turns their signals into its own change signals. These objects are set from outside one by
 * one, so the actions check the ones they need and do nothing, or return false, while one is
 * missing. The importer is derived: it is looked up again when the conversation or the imports
 * change. Text goes through send to the manager; files go through importFiles to the importer,
 * whose progress comes back as showsAttachmentsChanged.
 */
#include "app/ChatController.h"

#include "app/MessageListModel.h"
#include "documents/DocumentImporter.h"
#include "documents/ConversationImporters.h"
#include "session/MessageText.h"
#include "session/ModelManager.h"
#include "session/ReplyGenerator.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTextDocument>

#include <algorithm>

ChatController::ChatController(QObject* parent)
    : QObject(parent)
    , m_messages(new MessageListModel(this))
{ }

ChatController::~ChatController()
{
    leaveImporter();
}

// The connections must go, or signals of the old importer would still reach this pane. An import
// that is still running is left alone and keeps its lastError.
void ChatController::leaveImporter()
{
    if (!m_importer)
        return;
    disconnect(m_importer, nullptr, this, nullptr);
    if (!m_importer->isImporting())
        m_importer->setLastError(QString());
}

void ChatController::setImports(ConversationImporters* imports)
{
    if (m_imports == imports)
        return;
    m_imports = imports;
    Q_EMIT importsChanged();
    updateImporter();
}

void ChatController::updateImporter()
{
    // Needs both the imports and the conversation. setImports and setConversation both end up
    // here, so either can be set first.
    DocumentImporter* importer = m_imports && m_conversation ? m_imports->importerFor(m_conversation->id()) : nullptr;
    if (m_importer == importer)
        return;
    leaveImporter();
    m_importer = importer;
    if (m_importer) {
        connect(m_importer, &DocumentImporter::isImportingChanged, this, &ChatController::showsAttachmentsChanged);
        connect(m_importer, &DocumentImporter::failuresChanged, this, &ChatController::showsAttachmentsChanged);
    }
    Q_EMIT importerChanged();
    Q_EMIT showsAttachmentsChanged();
}

void ChatController::setConversation(Conversation* conversation)
{
    if (m_conversation == conversation)
        return;
    if (m_conversation)
        disconnect(m_conversation, nullptr, this, nullptr);
    m_conversation = conversation;
    if (m_conversation)
        connect(m_conversation, &Conversation::documentsChanged, this, &ChatController::showsAttachmentsChanged);
    // The rows change before conversationChanged is emitted, so a handler of that signal finds the
    // new conversation's messages.
    m_messages->setConversation(conversation);
    Q_EMIT conversationChanged();
    Q_EMIT showsAttachmentsChanged();
    Q_EMIT replyChanged();
    updateImporter();
}

void ChatController::setManager(ModelManager* manager)
{
    if (m_manager == manager)
        return;
    if (m_manager)
        disconnect(m_manager, nullptr, this, nullptr);
    m_manager = manager;
    m_messages->setManager(manager);
    if (m_manager) {
        connect(m_manager, &ModelManager::isGeneratingChanged, this, &ChatController::replyChanged);
        connect(m_manager, &ModelManager::streamingConversationIDChanged, this, &ChatController::replyChanged);
    }
    Q_EMIT managerChanged();
    Q_EMIT replyChanged();
}

void ChatController::setContext(StoreContext* context)
{
    if (m_context == context)
        return;
    m_context = context;
    Q_EMIT contextChanged();
    // replyTitle looks the running conversation up in the context, so its value can change here.
    Q_EMIT replyChanged();
}

bool ChatController::showsAttachments() const
{
    return (m_conversation && !m_conversation->documents().isEmpty()) ||
        (m_importer && (m_importer->isImporting() || !m_importer->failures().isEmpty()));
}

bool ChatController::replyRunsHere() const
{
    return m_manager && m_conversation && m_manager->isGenerating() &&
        m_manager->streamingConversationID() == m_conversation->id();
}

bool ChatController::replyRunsElsewhere() const
{
    return m_manager && m_manager->isGenerating() && !replyRunsHere();
}

QString ChatController::replyTitle() const
{
    // Null unless a reply runs in another conversation and the context finds that conversation;
    // the title is empty then.
    const Conversation* running =
        replyRunsElsewhere() && m_context ? m_context->conversation(m_manager->streamingConversationID()) : nullptr;
    return running ? running->title() : QString();
}

QString ChatController::typedText(QQuickTextDocument* document)
{
    if (!document)
        return {};
    // toRawText keeps no-break spaces but also Qt's own separators: U+2029 between paragraphs and
    // U+2028 for a line break within one. Two paragraphs a and b come back as a, U+2029, b and
    // leave here as a, newline, b.
    QString text = document->textDocument()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

bool ChatController::isBlank(const QString& text)
{
    return trimmedMessageText(text).isEmpty();
}

bool ChatController::send(const QString& text)
{
    if (!m_manager || !m_conversation || !m_context || !m_manager->canSend())
        return false;
    m_manager->send(text, m_conversation, m_context);
    // True means that the manager was given the text, not that a reply has been made.
    return true;
}

void ChatController::typedTextChanged(const QString& text)
{
    if (m_manager && m_conversation)
        m_manager->typedTextChanged(m_conversation, text);
}

void ChatController::regenerate()
{
    if (m_manager && m_conversation && m_context)
        m_manager->regenerate(m_conversation, m_context);
}

void ChatController::stop()
{
    if (m_manager)
        m_manager->replies().stop();
}

// An ID that matches no message leaves the clipboard as it was.
void ChatController::copyMessage(const QUuid& messageID)
{
    if (!m_conversation)
        return;
    for (const ChatMessage* message : m_conversation->messages())
        if (message->id() == messageID)
            QGuiApplication::clipboard()->setText(message->text());
}

bool ChatController::offersPdf(const QList<QUrl>& urls)
{
    // An empty list gives false.
    return std::any_of(urls.begin(), urls.end(), &DocumentImporter::hasPdfName);
}

void ChatController::importFiles(const QList<QUrl>& urls)
{
    if (!m_conversation || !m_context || !m_importer)
        return;
    // The importer queues files that arrive while one is being imported. Each task runs on its own;
    // its outcome reaches the pane through the importer's properties.
    for (const QUrl& url : urls)
        m_importer->importPDF(url, m_conversation, m_context);
}

void ChatController::removeDocument(MarlixDocument* document)
{
    if (!m_context || !document)
        return;
    m_context->remove(document);
    m_context->save();
}
