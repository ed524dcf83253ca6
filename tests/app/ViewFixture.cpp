/*
 * Prepares the surroundings in which window tests exercise the real views, and reads back what the
 * views left behind. Stores, text files, PDFs and folders go into one temporary folder, and
 * records are built in memory, attached to their conversation or document, and then saved. The hub
 * helpers steer downloads through the ONDREL_HUB_ENDPOINT variable, so the one called last decides
 * the address. The settings helpers use default-constructed QSettings, so they touch whatever
 * files isolateUserFiles selected beforehand. Drag events are sent straight to the window and
 * handled before the helper returns, which lets a test check the outcome at once.
 */
#include "ViewFixture.h"

#include "DamagedStore.h"
#include "LoopbackHub.h"

#include "TestPdfWriter.h"

#include "llm/generation/ModelContainer.h"
#include "server/ApiServer.h"
#include "session/ModelLoader.h"
#include "session/ModelManager.h"
#include "session/RemoteSettings.h"
#include "session/ReplyGenerator.h"
#include "session/TypingReadAhead.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QAccessible>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickWindow>
#include <QSettings>
#include <QTcpSocket>

#include <vector>

ViewFixture::ViewFixture(QObject* parent)
    : QObject(parent)
{
    // The loop empties the queue, since nextPendingConnection returns null once nothing is
    // waiting. The new parent keeps each socket alive until the fixture deletes its children.
    connect(&m_silentHub, &QTcpServer::newConnection, this, [this] {
        // Keep the connections open and unanswered.
        while (QTcpSocket* socket = m_silentHub.nextPendingConnection())
            socket->setParent(this);
    });
    // Qt calls the handler by this name at run time, so recordOpenedUrl must stay a slot taking a
    // QUrl; renaming it would still compile.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "recordOpenedUrl");
}

ViewFixture::~ViewFixture()
{
    // The handler is registered for the whole process, so it is withdrawn here and file URLs go
    // back to the desktop's own handling.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void ViewFixture::isolateUserFiles(const QString& directory)
{
    // The folder is the variable's name in lower case: XDG_CONFIG_HOME points at xdg_config_home
    // under `directory`. The QSettings paths below spell out that same name, so the two have to
    // change together.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const QString path = directory + QLatin1Char('/') + QString::fromLatin1(name).toLower();
        QDir().mkpath(path);
        qputenv(name, path.toUtf8());
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, directory + QStringLiteral("/xdg_config_home"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, directory + QStringLiteral("/xdg_config_home"));
}

QString ViewFixture::tinyModelDirectory() const
{
    return QStringLiteral(ONDREL_TINY_MODEL_DIR);
}

QString ViewFixture::testDataDirectory() const
{
    return QStringLiteral(ONDREL_TESTDATA_DIR);
}

StoreContext* ViewFixture::newContext()
{
    // Parented, so the QML engine never takes the stores it is handed.
    auto* context = new StoreContext(this);
    // The counter goes up before use, so the first file is store-1.sqlite and later calls on this
    // fixture never share a file.
    const QString path = m_directory.filePath(QStringLiteral("store-%1.sqlite").arg(++m_storeCount));
    QString error;
    // A failed open is only logged; the caller still gets a context, not null.
    if (!context->open(path, &error))
        qWarning("cannot open test store: %s", qPrintable(error));
    return context;
}

StoreContext* ViewFixture::reopen(StoreContext* context)
{
    // The given context stays open, so two contexts are on the same file at once. The result of
    // open is not passed on.
    auto* again = new StoreContext(this);
    again->open(context->path());
    return again;
}

Conversation* ViewFixture::addConversation(StoreContext* context, const QString& title, int ageSeconds)
{
    auto* conversation = new Conversation(title);
    // An age of 3600 dates the conversation one hour back, and a negative age puts it in the
    // future.
    conversation->setUpdatedAt(QDateTime::currentDateTimeUtc().addSecs(-ageSeconds));
    context->insert(conversation);
    context->save();
    return conversation;
}

void ViewFixture::addMessage(Conversation* conversation, const QString& role, const QString& text)
{
    // The comparison is exact: "user" gives a user message, and any other string, "User" included,
    // gives an assistant message.
    const MessageRole messageRole = role == QLatin1String("user") ? MessageRole::User : MessageRole::Assistant;
    conversation->appendMessage(new ChatMessage(messageRole, text, QDateTime::currentDateTimeUtc()));
    // A conversation that is in no store keeps the message in memory only.
    if (conversation->context())
        conversation->context()->save();
}

MarlixDocument* ViewFixture::addDocument(StoreContext* context, Conversation* conversation, const QString& fileName,
                                         int chunkCount)
{
    auto* document = new MarlixDocument(fileName, 3);
    document->setConversation(conversation);
    context->insert(document);
    // addChunks saves even when the count is 0, and that save is what writes the document itself.
    addChunks(context, document, chunkCount);
    return document;
}

void ViewFixture::addChunks(StoreContext* context, MarlixDocument* document, int count)
{
    // Numbering continues after the chunks already there, and the size is read once because
    // appendChunk changes it. With 2 chunks present and a count of 3, the new ones are passages 2,
    // 3 and 4, with second vector components 2, 3 and 4.
    const qint64 first = document->chunks().size();
    for (int i = 0; i < count; ++i) {
        const std::vector<double> vector = {1.0, double(first + i), 0.5};
        auto* chunk = new DocumentChunk(QStringLiteral("passage %1").arg(first + i), first + i, vector);
        document->appendChunk(chunk);
        context->insert(chunk);
    }
    context->save();
}

QObject* ViewFixture::addChunk(StoreContext* context, MarlixDocument* document, const QString& text, int page)
{
    // This vector has two components where addChunks gives three, so a document filled through
    // both helpers holds vectors of different lengths.
    const std::vector<double> vector = {1.0, 0.5};
    auto* chunk = new DocumentChunk(text, document->chunks().size(), vector, page);
    document->appendChunk(chunk);
    context->save();
    return chunk;
}

QObject* ViewFixture::addReplyWithSources(Conversation* conversation, const QString& text,
                                          const QList<QObject*>& chunks)
{
    QList<DocumentChunk*> sources;
    // Objects arrive as QObject pointers from QML. Each must be a DocumentChunk, because
    // qobject_cast turns anything else into a null entry in the list.
    for (QObject* chunk : chunks)
        sources.append(qobject_cast<DocumentChunk*>(chunk));
    auto* message = new ChatMessage(MessageRole::Assistant, text, QDateTime::currentDateTimeUtc());
    conversation->appendMessage(message);
    message->setSources(sources);
    if (conversation->context())
        conversation->context()->save();
    return message;
}

bool ViewFixture::consentStored() const
{
    return QSettings().value(ModelManager::consentDefaultsKey, false).toBool();
}

void ViewFixture::clearConsent()
{
    // Removing the key, rather than storing false, makes consentStored fall back to its default,
    // as on a first start.
    QSettings().remove(ModelManager::consentDefaultsKey);
}

void ViewFixture::useSilentHub()
{
    // The server listens once, on a port the system picks, and later calls reuse that port.
    if (!m_silentHub.isListening())
        m_silentHub.listen(QHostAddress::LocalHost);
    qputenv("ONDREL_HUB_ENDPOINT", QStringLiteral("http://127.0.0.1:%1").arg(m_silentHub.serverPort()).toUtf8());
}

void ViewFixture::useClosedHub()
{
    // Bind a port, then close it: nothing listens there afterwards.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    // The port has to be read before close(), since serverPort() returns 0 for a server that is
    // not listening.
    const quint16 port = probe.serverPort();
    probe.close();
    qputenv("ONDREL_HUB_ENDPOINT", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());
}

void ViewFixture::serveTinyModel(const QString& repository)
{
    // The old hub is destroyed before the new one is built; assignment alone would construct the
    // new one while the old still ran.
    m_hub.reset();
    m_hub = std::make_unique<hubtest::LoopbackHub>(repository.toStdString(), ONDREL_TINY_MODEL_DIR);
    qputenv("ONDREL_HUB_ENDPOINT", QByteArray::fromStdString(m_hub->endpoint()));
}

void ViewFixture::setHubFault(const QString& name, int value)
{
    if (!m_hub)
        return;
    // "refused" is tested twice, and the order matters: a value other than 0 takes the first test
    // and sets the refusal, while 0 falls through to the second and clears it.
    if (name == QLatin1String("listingStatus"))
        m_hub->listingStatus = value;
    else if (name == QLatin1String("contentStatus"))
        m_hub->contentStatus = value;
    else if (name == QLatin1String("delayPerChunkMs"))
        m_hub->delayPerChunkMs = value;
    else if (name == QLatin1String("pieceBytes"))
        m_hub->pieceBytes = std::size_t(value);
    else if (name == QLatin1String("refused") && value)
        m_hub->refusal = hubtest::LoopbackHub::Refusal{};
    else if (name == QLatin1String("refused"))
        m_hub->refusal.reset();
    else
        qWarning("no such hub fault: %s", qPrintable(name));
}

QStringList ViewFixture::hubTransferRanges(const QString& file) const
{
    QStringList ranges;
    if (m_hub)
        for (const auto& request : m_hub->transfersOf(file.toStdString()))
            ranges << QString::fromStdString(request.range);
    return ranges;
}

double ViewFixture::tinyModelBytes() const
{
    double bytes = 0;
    // Only files directly in the folder count, not those in subfolders.
    for (const QFileInfo& file : QDir(QStringLiteral(ONDREL_TINY_MODEL_DIR))
                                     .entryInfoList({QStringLiteral("*.json"), QStringLiteral("*.safetensors")}, QDir::Files))
        bytes += double(file.size());
    return bytes;
}

double ViewFixture::partialDownloadBytes(const QString& repository) const
{
    double bytes = 0;
    // The repository name becomes part of the path, so "a/b" is looked up in a/b under the models
    // folder. A missing folder yields no files and the sum stays 0.
    QDirIterator files(ModelManager::modelsRoot() + QLatin1Char('/') + repository + QStringLiteral("/.ondrel/partial"),
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        bytes += double(files.fileInfo().size());
    }
    return bytes;
}

namespace {

QMimeData* urlData(const QList<QUrl>& urls)
{
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

}  // namespace

void ViewFixture::dragEnter(QQuickWindow* window, QPointF position, const QList<QUrl>& urls)
{
    QMimeData* data = urlData(urls);
    // The events keep only a pointer to the data. With the window as its parent, the data stays
    // valid after this call for a view that still refers to it.
    data->setParent(window);
    QDragEnterEvent enter(position.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    // No leave or drop follows, so the drag stays over the window until a test calls dragLeave or
    // drop.
    QDragMoveEvent move(position.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
}

void ViewFixture::dragLeave(QQuickWindow* window)
{
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(window, &leave);
}

bool ViewFixture::drop(QQuickWindow* window, QPointF position, const QList<QUrl>& urls)
{
    QMimeData* data = urlData(urls);
    data->setParent(window);
    // Qt Quick passes a drop only to items that accepted the enter before it, so a drop event
    // alone would reach no view.
    QDragEnterEvent enter(position.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDropEvent dropEvent(position, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &dropEvent);
    return dropEvent.isAccepted();
}

QString ViewFixture::writeTextFile(const QString& name, const QString& text)
{
    const QString path = m_directory.filePath(name);
    QFile file(path);
    // An existing file of that name is overwritten. The path is returned even when the file could
    // not be opened.
    if (file.open(QIODevice::WriteOnly))
        file.write(text.toUtf8());
    return path;
}

QString ViewFixture::readTextFile(const QString& path) const
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString ViewFixture::writePdf(const QString& name, int pages, int wordsPerPage)
{
    std::vector<QStringList> content(pages);
    // Words are laid out twelve to a line: 30 words give lines starting at words 0, 12 and 24, the
    // last holding 6. Each word carries its index and page, such as word13p2, so no word occurs
    // twice in the body.
    for (int page = 0; page < pages; ++page)
        for (int word = 0; word < wordsPerPage; word += 12) {
            QStringList line;
            for (int i = word; i < std::min(word + 12, wordsPerPage); ++i)
                line << QStringLiteral("word%1p%2").arg(i).arg(page);
            content[page] << line.join(QLatin1Char(' '));
        }
    // Only the first page gets the name line, and the check covers a request for 0 pages.
    if (!content.empty())
        content[0].prepend(QFileInfo(name).completeBaseName());
    const QString path = m_directory.filePath(name);
    return writeTestPdf(path, content) ? path : QString();
}

QString ViewFixture::makeFolder(const QString& name)
{
    const QString path = m_directory.filePath(name);
    QDir().mkpath(path);
    return path;
}

void ViewFixture::reportProgress(ModelManager* model, double completedBytes, double totalBytes, double fraction)
{
    if (model)
        model->loader().progressReporter()(completedBytes, totalBytes, fraction);
}

void ViewFixture::setReplyTokenLimit(ModelManager* model, int limit)
{
    if (model)
        model->replies().setReplyTokenLimit(limit);
}

bool ViewFixture::hasFontFamily(const QString& family) const
{
    return QFontDatabase::hasFamily(family);
}

QVariantMap ViewFixture::readAhead(ModelManager* model)
{
    if (!model)
        return {};
    TypingReadAhead& readAhead = model->readAhead();
    // The marker is kept on the read-ahead object itself, so the check and the counter are
    // installed once per model. Calling again does not connect twice, which would count each read
    // double. A test has to call this once before the typing whose reads it wants counted.
    if (!readAhead.property("ondrelTestWatched").toBool()) {
        readAhead.setProperty("ondrelTestWatched", true);
        readAhead.setOnBatteryCheck([] { return false; });
        connect(&readAhead, &TypingReadAhead::readEnded, &readAhead, [&readAhead] {
            readAhead.setProperty("ondrelTestReads", readAhead.property("ondrelTestReads").toInt() + 1);
        });
    }
    const ReadAheadStatistics last = readAhead.lastRead();
    const ReplyStatistics reply = model->replies().lastReplyStatistics();
    return {{QStringLiteral("reading"), readAhead.isReading()},
            {QStringLiteral("aheadTokens"), qulonglong(last.aheadTokens)},
            {QStringLiteral("keptTokens"), qulonglong(last.keptTokens)},
            {QStringLiteral("readTokens"), qulonglong(last.readTokens)},
            {QStringLiteral("stopped"), last.stopped},
            {QStringLiteral("reads"), readAhead.property("ondrelTestReads").toInt()},
            {QStringLiteral("promptTokens"), qulonglong(reply.promptTokens)},
            {QStringLiteral("reusedTokens"), qulonglong(reply.reusedTokens)}};
}

QString ViewFixture::clipboardText() const
{
    return QGuiApplication::clipboard()->text();
}

QString ViewFixture::writeDamagedStore(const QString& name, const QStringList& titles)
{
    const QString path = m_directory.filePath(name);
    {
        // The context lives in a block of its own so that it is destroyed before damageTable
        // changes the file underneath.
        StoreContext context;
        context.open(path);
        for (const QString& title : titles) {
            auto* conversation = new Conversation(title);
            context.insert(conversation);
            conversation->appendMessage(new ChatMessage(MessageRole::User, title, QDateTime::currentDateTimeUtc()));
        }
        context.save();
    }
    if (!damageTable(path, "chat_message"))
        qWarning("cannot damage the test store %s", qPrintable(path));
    return path;
}

StoreContext* ViewFixture::openStore(const QString& path)
{
    auto* context = new StoreContext(this);
    context->open(path);
    return context;
}

QVariantMap ViewFixture::accessibleOf(QObject* item) const
{
    QAccessibleInterface* accessible = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    if (!accessible)
        return {};
    // The state flags are one-bit integers; the casts below give QML true or false instead of 1 or
    // 0.
    const QAccessible::State state = accessible->state();
    return {{QStringLiteral("name"), accessible->text(QAccessible::Name)},
            {QStringLiteral("role"), int(accessible->role())},
            {QStringLiteral("focusable"), bool(state.focusable)},
            {QStringLiteral("focused"), bool(state.focused)}};
}

QString ViewFixture::startChatServer(const QString& apiKey)
{
    if (m_chatServer)
        m_chatServer->stop();
    m_chatServer.reset();
    server::ServerOptions options;
    // Port 0 lets the system choose a free port, so the address is read only after start().
    options.port = 0;
    options.modelId = "tiny";
    options.apiKey = apiKey.toStdString();
    m_chatServer = std::make_shared<server::ApiServer>(llm::loadModelContainer(std::filesystem::path(tinyModelDirectory().toStdString())),
                                                       options);
    m_chatServer->start();
    return QString::fromStdString(m_chatServer->baseUrl());
}

void ViewFixture::clearServerSettings()
{
    QSettings settings;
    for (const QString& key : {RemoteSettings::addressKey, RemoteSettings::modelKey, RemoteSettings::inUseKey,
                               RemoteSettings::keyKeptKey, RemoteSettings::noticeShownKey})
        settings.remove(key);
    // Writes the removals out at once, so a test that reads the settings file directly sees them.
    settings.sync();
}

QString ViewFixture::settingsPath() const
{
    return QSettings().fileName();
}

QStringList ViewFixture::storeFiles(StoreContext* context) const
{
    // A saved record may be in the log alone until a checkpoint copies it over, so a search for
    // stored text has to cover both files. The log may not exist at a given moment.
    return {context->path(), context->path() + QStringLiteral("-wal")};
}

bool ViewFixture::fileContains(const QString& path, const QString& text) const
{
    QFile file(path);
    // This compares raw bytes, not records: text of a deleted row may still be found in pages
    // SQLite has not reused. An empty `text` matches any readable file.
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8());
}
