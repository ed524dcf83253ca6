#include "StoreSession.h"

#include "session/ConversationExport.h"
#include "session/ModelManager.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/ModelContext.h"
#include "store/StoreSearch.h"

#include <CLI/CLI.hpp>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QCoro/QCoroTask>

#include <memory>
#include <string>

namespace {

struct SessionOptions {
    std::string store;
    std::string conversation;
    std::string text;
    std::string model;
};

QString isoDate(const QDateTime& moment)
{
    return moment.toUTC().toString(Qt::ISODateWithMs);
}

QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces);
}

void runConversations(const SessionOptions& options)
{
    StoreSession session(options.store);
    QJsonArray list;
    for (const Conversation* conversation : session.context.conversations()->conversations()) {
        list.append(QJsonObject{{"id", idText(conversation->id())},
                                {"title", conversation->title()},
                                {"createdAt", isoDate(conversation->createdAt())},
                                {"updatedAt", isoDate(conversation->updatedAt())}});
    }
    writeOut(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Indented)));
}

// Conversations whose title or one message holds every word of the text, newest first, each with
// its earliest matching message and a snippet of it (null and empty when only the title matched).
void runSearch(const SessionOptions& options)
{
    StoreSession session(options.store);
    const QString text = QString::fromStdString(options.text);
    StoreSearch search(session.context.path());
    QHash<QUuid, QUuid> matches;
    for (const StoreSearch::Hit& hit : search.find(text))
        matches.insert(hit.conversation, hit.firstMessage);
    if (!search.error().isEmpty())
        fail(QStringLiteral("Could not search the store: ") + search.error());
    QJsonArray list;
    for (const Conversation* conversation : session.context.conversations()->conversations()) {
        const auto match = matches.constFind(conversation->id());
        if (match == matches.constEnd())
            continue;
        const bool byMessage = !match.value().isNull();
        list.append(QJsonObject{{"id", idText(conversation->id())},
                                {"title", conversation->title()},
                                {"updatedAt", isoDate(conversation->updatedAt())},
                                {"messageId", byMessage ? QJsonValue(idText(match.value())) : QJsonValue()},
                                {"snippet", byMessage ? search.snippet(text, match.value()) : QString()}});
    }
    writeOut(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Indented)));
}

void runNew(const SessionOptions& options)
{
    StoreSession session(options.store);
    auto* conversation = new Conversation(QStringLiteral("New Chat"));
    session.context.insert(conversation);
    QString error;
    if (!session.context.save(&error))
        fail(QStringLiteral("Could not save the store: ") + error);
    writeOut(idText(conversation->id()) + QLatin1Char('\n'));
}

void runPrompt(const SessionOptions& options)
{
    StoreSession session(options.store);
    Conversation* conversation = session.conversation(options.conversation);
    ModelManager manager;
    writeOut(manager.buildPrompt(conversation, QString::fromStdString(options.text)));
}

// The conversation as `export --format json` writes it, with each document's chunks shown by
// their index only.
void runShow(const SessionOptions& options)
{
    StoreSession session(options.store);
    const Conversation* conversation = session.conversation(options.conversation);
    QJsonObject shown = ConversationExport::json(*conversation);
    QJsonArray documents;
    for (const QJsonValue& exported : shown["documents"].toArray()) {
        QJsonObject document = exported.toObject();
        QJsonArray chunks;
        for (const QJsonValue& chunk : document["chunks"].toArray())
            chunks.append(chunk["index"]);
        document["chunks"] = chunks;
        documents.append(document);
    }
    shown["documents"] = documents;
    writeOut(QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Indented)));
}

// Prints the part of a growing text not printed yet. A trailing replacement
// character may be half of a character whose remaining tokens are still to
// come, so it is held back.
class StreamPrinter
{
public:
    void show(const QString& text)
    {
        qsizetype end = text.size();
        while (end > 0 && text.at(end - 1) == QChar::ReplacementCharacter)
            --end;
        const QString stable = text.left(end);
        if (stable.size() > m_printed.size() && stable.startsWith(m_printed)) {
            writeOut(stable.mid(m_printed.size()));
            m_printed = stable;
        }
    }

    QString printed() const { return m_printed; }

private:
    QString m_printed;
};

void runSend(const SessionOptions& options)
{
    StoreSession session(options.store);
    Conversation* conversation = session.conversation(options.conversation);

    ModelManager manager;
    QString model = QString::fromStdString(options.model);
    if (model.isEmpty())
        model = qEnvironmentVariable("ONDREL_MODEL_DIR");
    if (!model.isEmpty())
        manager.setLocalModelDirectory(model);
    QCoro::waitFor(manager.start());
    const LoadState state = manager.loadState();
    if (state.kind() == LoadState::Kind::AwaitingConsent)
        fail(QStringLiteral("The model has not been downloaded with the user's consent yet: give consent in the app, "
                            "or pass --model DIR"));
    if (state.kind() != LoadState::Kind::Ready)
        fail(QStringLiteral("Could not load the model: ") + state.error());

    StreamPrinter printer;
    QObject::connect(&manager, &ModelManager::streamingTextChanged, &manager,
                     [&] { printer.show(manager.streamingText()); });
    const qsizetype before = conversation->messages().size();
    QCoro::waitFor(manager.send(QString::fromStdString(options.text), conversation, &session.context));
    const QList<ChatMessage*> messages = conversation->messages();
    if (messages.size() == before)
        fail(QStringLiteral("Nothing was sent: the text is blank"));
    const QString reply = messages.constLast()->text();
    if (reply.startsWith(printer.printed()))
        writeOut(reply.mid(printer.printed().size()));
    else
        writeOut(QLatin1Char('\n') + reply);
    writeOut(QStringLiteral("\n"));
}

} // namespace

void addSessionCommands(CLI::App& app)
{
    auto options = std::make_shared<SessionOptions>();
    const auto addStore = [options](CLI::App* command) {
        command->add_option("--store", options->store, "Store file (default: the app's store)");
    };
    const auto addConversation = [options](CLI::App* command) {
        command->add_option("--conversation", options->conversation, "Conversation id")->required();
    };

    auto* conversations = app.add_subcommand("conversations", "List the conversations as JSON, newest first");
    addStore(conversations);
    conversations->callback([options] { runConversations(*options); });

    auto* search = app.add_subcommand(
        "search", "Print the conversations whose title or one message holds every word of TEXT as JSON, newest first");
    addStore(search);
    search->add_option("TEXT", options->text, "The words to find (any case, accents ignored, word starts)")->required();
    search->callback([options] { runSearch(*options); });

    auto* create = app.add_subcommand("new", "Create a \"New Chat\" conversation and print its id");
    addStore(create);
    create->callback([options] { runNew(*options); });

    auto* send = app.add_subcommand("send", "Send a message and stream the reply as it is generated");
    addStore(send);
    addConversation(send);
    send->add_option("--text", options->text, "Message text")->required();
    send->add_option("--model", options->model, "Model folder to use as it is (offline, no download)");
    send->callback([options] { runSend(*options); });

    auto* prompt = app.add_subcommand("prompt", "Print the prompt text built for a question");
    addStore(prompt);
    addConversation(prompt);
    prompt->add_option("--question", options->text, "The question")->required();
    prompt->callback([options] { runPrompt(*options); });

    auto* show = app.add_subcommand("show", "Print a conversation with its messages and documents as JSON");
    addStore(show);
    addConversation(show);
    show->callback([options] { runShow(*options); });
}
