/*
 * Runs the subcommands that list, search, create, show and continue the conversations of a store.
 * Each callback, fired by CLI11 once its subcommand is parsed, passes one shared set of options to
 * a run function, which opens a StoreSession and writes its result to standard output. Those that
 * need a reply also set up a ModelManager through loadModel, connect its streaming signal to a
 * StreamPrinter, and wait for the coroutine in an event loop. They end with finishPendingWork(),
 * after the reply has been printed.
 */
#include "InterruptKey.h"
#include "NumberChecks.h"
#include "StoreSession.h"
#include "StreamPrinter.h"

#include "session/ConversationExport.h"
#include "session/ModelManager.h"
#include "session/PromptBuilder.h"
#include "session/RemoteModel.h"
#include "session/ReplyGenerator.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/StoreContext.h"
#include "store/StoreSearch.h"

#include <CLI/CLI.hpp>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QCoro/QCoroTask>

#include <QElapsedTimer>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

// Shared by all subcommands, each of which registers just the options it needs; the rest keep
// these defaults.
struct SessionOptions {
    std::string store;
    std::string conversation;
    // Holds the search words, the message of `send` or the question of `prompt`, depending on the
    // subcommand.
    std::string text;
    std::string model;
    std::string repo;
    std::string embeddingModel;
    int maxTokens = 0;  // 0: the app's own limit
    float temperature = llm::GenerateParameters{}.temperature;
    std::optional<uint64_t> seed;  // absent: from the clock, as in the app
    bool timings = false;
    bool noDrafts = false;
    // A server's model instead of the local one; the key from ONDREL_API_KEY.
    std::string endpoint;
    std::string remoteModel;
    double remoteTimeout = 0;  // seconds; 0: the default
};

// Converted to UTC first, so the text ends in Z and does not depend on the computer's time zone.
QString isoDate(const QDateTime& moment)
{
    return moment.toUTC().toString(Qt::ISODateWithMs);
}

// QUuid writes braces around an id by default; the output here goes without them.
QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces);
}

void runConversations(const SessionOptions& options)
{
    StoreSession session(options.store, StoreSession::Access::Read);
    QJsonArray list;
    // The order is the list's own, with no sorting here. A store without conversations prints an
    // empty array.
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
    StoreSession session(options.store, StoreSession::Access::Read);
    const QString text = QString::fromStdString(options.text);
    StoreSearch search(session.context.path());
    // Maps a conversation to its first matching message, a null id standing for a match in the
    // title alone. The hash loses the order of the hits, which does no harm because the output
    // follows the conversation list.
    QHash<QUuid, QUuid> matches;
    for (const StoreSearch::Hit& hit : search.find(text))
        matches.insert(hit.conversation, hit.firstMessage);
    // Errors are reported apart from the hits, so without this test a failed search could pass for
    // one that found nothing.
    if (!search.error().isEmpty())
        fail(QStringLiteral("Could not search the store: ") + search.error());
    QJsonArray list;
    for (const Conversation* conversation : session.context.conversations()->conversations()) {
        const auto match = matches.constFind(conversation->id());
        if (match == matches.constEnd())
            continue;
        // A default QJsonValue is JSON null, which is what messageId becomes for a title match;
        // snippet() is then not called, as there is no message to quote.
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
    // Opened without Access::Read, unlike the listing commands, because the new conversation is
    // saved.
    StoreSession session(options.store);
    auto* conversation = new Conversation(QStringLiteral("New Chat"));
    session.context.insert(conversation);
    QString error;
    // The id is printed after a successful save, so a script that reads one can pass it to
    // --conversation. As elsewhere in these functions, the code after fail() counts on it not
    // returning.
    if (!session.context.save(&error))
        fail(QStringLiteral("Could not save the store: ") + error);
    writeOut(idText(conversation->id()) + QLatin1Char('\n'));
}

void runPrompt(const SessionOptions& options)
{
    // Reading is enough: the question goes into the prompt text and is not added to the
    // conversation here. No reply model is loaded.
    StoreSession session(options.store, StoreSession::Access::Read);
    Conversation* conversation = session.conversation(options.conversation);
    writeOut(PromptBuilder::build(conversation, QString::fromStdString(options.text)));
}

// The conversation as `export --format json` writes it, with each document's chunks shown by
// their index only.
void runShow(const SessionOptions& options)
{
    StoreSession session(options.store, StoreSession::Access::Read);
    const Conversation* conversation = session.conversation(options.conversation);
    QJsonObject shown = ConversationExport::json(*conversation);
    QJsonArray documents;
    // Qt's JSON objects and arrays are values, so each change is made to a copy and has to be put
    // back: the chunks into the document, the documents into the result.
    for (const QJsonValue& exported : shown["documents"].toArray()) {
        QJsonObject document = exported.toObject();
        QJsonArray chunks;
        // Chunks with the indexes 0, 1 and 2 become [0,1,2], their other fields dropped. A
        // document without chunks gets an empty array.
        for (const QJsonValue& chunk : document["chunks"].toArray())
            chunks.append(chunk["index"]);
        document["chunks"] = chunks;
        documents.append(document);
    }
    shown["documents"] = documents;
    writeOut(QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Indented)));
}

// Loads the model (--model, ONDREL_MODEL_DIR or the app's downloaded one, from --repo,
// ONDREL_MODEL_REPO or the default repository) or fails.
void loadModel(ModelManager& manager, const SessionOptions& options)
{
    // With a server no local model is started: this branch returns before manager.start(), and
    // ONDREL_MODEL_DIR is not consulted. --model and --repo are refused here and not by the
    // parser.
    if (!options.endpoint.empty()) {
        if (!options.model.empty() || !options.repo.empty())
            fail(QStringLiteral("--endpoint replies from the server's model: it takes no --model or --repo"));
        manager.replies().setSampling(options.temperature, options.seed);
        // Turns an exception from setting up the server into the same kind of failure message as
        // the other errors here.
        try {
            auto server = std::make_shared<RemoteModel>(QString::fromStdString(options.endpoint),
                                                        QString::fromStdString(options.remoteModel),
                                                        qEnvironmentVariable("ONDREL_API_KEY"));
            // 0 means the option was not given and leaves RemoteModel's own limit. Otherwise
            // seconds become whole milliseconds, the rest cut off: 2.5 gives 2500.
            if (options.remoteTimeout > 0)
                server->setSilenceLimit(std::chrono::milliseconds(qint64(options.remoteTimeout * 1000)));
            manager.useServer(std::move(server));
        } catch (const std::exception& error) {
            fail(QString::fromUtf8(error.what()));
        }
        return;
    }
    // The option wins over the environment. If both are empty, no local folder is set and the
    // manager goes by its repository.
    QString model = QString::fromStdString(options.model);
    if (model.isEmpty())
        model = qEnvironmentVariable("ONDREL_MODEL_DIR");
    if (!model.isEmpty())
        manager.setLocalModelDirectory(model);
    // Sampling, drafts and repository are all set before start(), so the load begins with the
    // final settings.
    manager.replies().setSampling(options.temperature, options.seed);
    manager.replies().setDrafts(!options.noDrafts);
    if (!options.repo.empty())
        manager.setRepositoryID(QString::fromStdString(options.repo));
    QCoro::waitFor(manager.start());
    const LoadState state = manager.loadState();
    // Has its own message because the user can act on it; every other state short of Ready is
    // reported with the state's error text.
    if (state.kind() == LoadState::Kind::AwaitingConsent)
        fail(QStringLiteral("The model has not been downloaded with the user's consent yet: give consent in the app, "
                            "or pass --model DIR"));
    if (state.kind() != LoadState::Kind::Ready)
        fail(QStringLiteral("Could not load the model: ") + state.errorText());
}

void runSend(const SessionOptions& options)
{
    StoreSession session(options.store);
    Conversation* conversation = session.conversation(options.conversation);

    ModelManager manager;
    loadModel(manager, options);
    StreamPrinter printer;
    // Connected before send() so that no early change is missed. The whole current text is passed
    // each time, and the printer is left to work out what to write.
    QObject::connect(&manager, &ModelManager::streamingTextChanged, &manager,
                     [&] { printer.show(manager.streamingText()); });
    // Whether anything was sent shows in the number of messages: 4 before and still 4 after means
    // the text was refused as blank.
    const qsizetype before = conversation->messages().size();
    QCoro::waitFor(manager.send(QString::fromStdString(options.text), conversation, &session.context));
    const QList<ChatMessage*> messages = conversation->messages();
    if (messages.size() == before)
        fail(QStringLiteral("Nothing was sent: the text is blank"));
    // The final text comes from the stored message, not from the stream, so the printer ends on
    // what the conversation holds.
    printer.finish(messages.constLast()->text(), QStringLiteral("\n"));
    manager.replies().finishPendingWork();
}

// A new reply in place of the conversation's newest one, streamed as `send` streams.
void runRegenerate(const SessionOptions& options)
{
    StoreSession session(options.store);
    Conversation* conversation = session.conversation(options.conversation);
    // Checked before the model is loaded, so that a conversation without a reply to replace fails
    // at once.
    if (!ReplyGenerator::newestReply(conversation))
        fail(QStringLiteral("Nothing to regenerate: the conversation's newest message is not a reply"));

    ModelManager manager;
    loadModel(manager, options);
    StreamPrinter printer;
    QObject::connect(&manager, &ModelManager::streamingTextChanged, &manager,
                     [&] { printer.show(manager.streamingText()); });
    QCoro::waitFor(manager.regenerate(conversation, &session.context));
    // Looked up again instead of kept from the check above, because regenerate() puts a new reply
    // in the old one's place.
    printer.finish(ReplyGenerator::newestReply(conversation)->text(), QStringLiteral("\n"));
    manager.replies().finishPendingWork();
}

// One line of figures for a turn of `chat`.
QString timingsLine(int turn, const ReplyStatistics& statistics, double firstTokenSeconds)
{
    // Counts the steps between tokens, one fewer than the tokens: 101 tokens in 5 s give 100 / 5 =
    // 20 per second. One token or no measured time gives 0, which also avoids a division by zero.
    const double rate = statistics.generatedTokens > 1 && statistics.generateSeconds > 0
        ? double(statistics.generatedTokens - 1) / statistics.generateSeconds
        : 0.0;
    // The casts choose QJsonValue's 64-bit integer constructor; an unsigned count would be
    // ambiguous. ttft_s is -1 if no text arrived during the turn.
    const QJsonObject line{{"turn", turn},
                           {"prompt_tokens", qint64(statistics.promptTokens)},
                           {"reused_tokens", qint64(statistics.reusedTokens)},
                           {"ttft_s", firstTokenSeconds},
                           {"prompt_s", statistics.promptSeconds},
                           {"generated_tokens", qint64(statistics.generatedTokens)},
                           {"tg_tok_s", rate},
                           {"drafted_tokens", qint64(statistics.draftedTokens)},
                           {"accepted_tokens", qint64(statistics.acceptedTokens)}};
    return QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact));
}

// Each line of standard input is sent as one message through the app's own send, and its
// reply streamed to standard output followed by a blank line.
void runChat(const SessionOptions& options)
{
    StoreSession session(options.store);
    Conversation* conversation = session.conversation(options.conversation);

    ModelManager manager;
    if (options.maxTokens > 0)
        manager.replies().setReplyTokenLimit(options.maxTokens - 1);
    loadModel(manager, options);

    // The "> " prompt is for a person at a terminal; with piped input it would mix into the
    // replies on standard output.
    const bool interactive = isatty(fileno(stdin));
    QElapsedTimer clock;
    // A negative value means that no text has arrived in this turn yet.
    double firstTokenSeconds = -1.0;
    // Made anew for each turn, so nothing of one reply carries over to the next. The connection
    // below is made once and refers to this variable, which is empty until the first turn.
    std::optional<StreamPrinter> printer;
    QObject::connect(&manager, &ModelManager::streamingTextChanged, &manager, [&] {
        // A change to empty text is no token, and later changes leave the first time as it is.
        if (!manager.streamingText().isEmpty() && firstTokenSeconds < 0)
            firstTokenSeconds = double(clock.nsecsElapsed()) / 1e9;
        if (printer)
            printer->show(manager.streamingText());
    });

    InterruptKey interrupt(manager.replies());
    int turn = 0;
    std::string line;
    while (true) {
        if (interactive)
            writeOut(QStringLiteral("> "));
        // Asked on both sides of the read: the key may have been pressed before it began or while
        // it waited. End of input also ends the chat, though a last line without a line break is
        // still sent.
        if (interrupt.atPrompt() || !std::getline(std::cin, line) || interrupt.atPrompt())
            break;
        const qsizetype before = conversation->messages().size();
        printer.emplace();
        // Reset and started right before the send, so the time to the first token includes the
        // work on the prompt.
        firstTokenSeconds = -1.0;
        clock.start();
        // Set just around the wait, since the key stops a reply during it and ends the chat
        // outside it.
        interrupt.setReplying(true);
        QCoro::waitFor(manager.send(QString::fromStdString(line), conversation, &session.context));
        interrupt.setReplying(false);
        // A blank line is reported and does not count as a turn: after "a", an empty line and "b",
        // the last turn is number 2.
        if (conversation->messages().size() == before) {
            std::fprintf(stderr, "Nothing was sent: the line is blank\n");
            continue;
        }
        printer->finish(conversation->messages().constLast()->text(), QStringLiteral("\n\n"));
        ++turn;
        if (options.timings) {
            // Kept in a variable so that the bytes behind constData() live until they are printed.
            const QByteArray figures =
                timingsLine(turn, manager.replies().lastReplyStatistics(), firstTokenSeconds).toUtf8();
            std::fprintf(stderr, "%s\n", figures.constData());
            std::fflush(stderr);
        }
    }
    // let the last reply's state reach its file before the process ends
    manager.replies().finishPendingWork();
}

}  // namespace

void addSessionCommands(CLI::App& app)
{
    // CLI11 keeps references to these fields and parses after this function has returned. The
    // callbacks hold copies of the pointer, which keeps the fields alive.
    auto options = std::make_shared<SessionOptions>();
    // This helper and those after it add a group of options to one subcommand, so the texts and
    // checks are the same wherever the group appears.
    const auto addStore = [options](CLI::App* command) {
        command->add_option("--store", options->store, "Store file (default: the app's store)");
    };
    const auto addConversation = [options](CLI::App* command) {
        command->add_option("--conversation", options->conversation, "Conversation id")->required();
    };
    const auto addSampling = [options](CLI::App* command) {
        command
            ->add_option("--temperature", options->temperature,
                         "Sampling temperature (default: the app's 0.6; 0: always the most likely token)")
            ->check(numberFromZero());
        // Stored in an optional, so --seed 0 is a real seed and differs from no seed at all.
        command->add_option("--seed", options->seed, "Seed of the sampler (default: from the clock)")
            ->check(wholeNumberFrom(0));
        command->add_flag("--no-drafts", options->noDrafts,
                          "One token per pass over the model: no drafts from the conversation (the reply is the "
                          "same; for comparing speed)");
    };
    const auto addEndpoint = [options](CLI::App* command) {
        auto* endpoint = command->add_option(
            "--endpoint", options->endpoint,
            "An OpenAI-compatible server's address (https://HOST[:PORT][/v1]; http:// only on this computer or a "
            "private network) whose model replies instead of the local one; its API key, if it needs one, from "
            "$ONDREL_API_KEY. The conversation and its document passages are sent to it");
        auto* model = command->add_option("--remote-model", options->remoteModel,
                                          "With --endpoint: the server's model (an id of its /v1/models)");
        // Needed in both directions: --endpoint without --remote-model is refused, and so is the
        // reverse. --remote-timeout needs --endpoint and through it the model as well.
        endpoint->needs(model);
        model->needs(endpoint);
        command
            ->add_option("--remote-timeout", options->remoteTimeout,
                         "With --endpoint: end a reply when the server sends nothing for this many seconds "
                         "(default: 120)")
            ->check(CLI::PositiveNumber)
            ->needs(endpoint);
    };
    const auto addRepo = [options](CLI::App* command) {
        command
            ->add_option("--repo", options->repo,
                         "Without --model: the hub repository whose downloaded copy is loaded (default: "
                         "$ONDREL_MODEL_REPO or " +
                             ModelManager::defaultRepositoryID.toStdString() + ")")
            ->check([](const std::string& id) {
                return ModelManager::isValidRepositoryID(QString::fromStdString(id))
                    ? std::string()
                    : "a hub repository id is OWNER/NAME";
            });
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
    addSampling(send);
    addRepo(send);
    addEndpoint(send);
    addEmbeddingModelOption(send, options->embeddingModel);
    // The embedding model is chosen before the run function opens the store or builds a prompt;
    // the other callbacks with this option keep the same order.
    send->callback([options] {
        useEmbeddingModel(options->embeddingModel);
        runSend(*options);
    });

    auto* regenerate =
        app.add_subcommand("regenerate",
                           "Replace the conversation's newest reply with a new one, streamed as it is generated");
    addStore(regenerate);
    addConversation(regenerate);
    regenerate->add_option("--model", options->model, "Model folder to use as it is (offline, no download)");
    addSampling(regenerate);
    addRepo(regenerate);
    addEndpoint(regenerate);
    addEmbeddingModelOption(regenerate, options->embeddingModel);
    regenerate->callback([options] {
        useEmbeddingModel(options->embeddingModel);
        runRegenerate(*options);
    });

    auto* chat = app.add_subcommand("chat",
                                    "Chat in the terminal: each line of standard input is sent as one "
                                    "message and its reply streamed, as in the app; the interrupt key "
                                    "(Ctrl+C) stops a reply, and at the prompt ends the chat");
    addStore(chat);
    addConversation(chat);
    chat->add_option("--model", options->model, "Model folder to use as it is (offline, no download)");
    addSampling(chat);
    addRepo(chat);
    addEndpoint(chat);
    // The check refuses 0 on the command line, so 0 in the field can go on meaning that the option
    // was not given.
    chat->add_option("--max-tokens", options->maxTokens,
                     "End each reply after this many tokens (default: the "
                     "app's own limit)")
        ->check(wholeNumberFrom(1));
    chat->add_flag("--timings", options->timings,
                   "Write one JSON line of figures per turn to standard error: turn, prompt_tokens, "
                   "reused_tokens, ttft_s, generated_tokens, tg_tok_s, drafted_tokens, accepted_tokens");
    addEmbeddingModelOption(chat, options->embeddingModel);
    chat->callback([options] {
        useEmbeddingModel(options->embeddingModel);
        runChat(*options);
    });

    // Takes the embedding model but none of the options for model, sampling or server, as
    // runPrompt generates no reply.
    auto* prompt = app.add_subcommand("prompt", "Print the prompt text built for a question");
    addStore(prompt);
    addConversation(prompt);
    prompt->add_option("--question", options->text, "The question")->required();
    addEmbeddingModelOption(prompt, options->embeddingModel);
    prompt->callback([options] {
        useEmbeddingModel(options->embeddingModel);
        runPrompt(*options);
    });

    auto* show = app.add_subcommand("show", "Print a conversation with its messages and documents as JSON");
    addStore(show);
    addConversation(show);
    show->callback([options] { runShow(*options); });
}
