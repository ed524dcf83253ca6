/*
 * Drives the conversation commands of ondrel-cli from end to end and checks them against each
 * other and against the library. Each test makes its own temporary store, changes it through
 * separate runs of the program or through a StoreContext in the test process, and then reads the
 * result back, mostly with show. Contexts opened to prepare or alter data live in their own
 * blocks, so they are gone before the next command opens the file. The chat tests also read the
 * figures on standard error, and the interrupt test talks to a running process instead of waiting
 * for it to end.
 */
#include "CliRun.h"
#include "EventLoop.h"

#include "documents/EmbeddingService.h"
#include "session/DocumentContext.h"
#include "session/ModelManager.h"
#include "session/PromptBuilder.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

#include <gtest/gtest.h>

// ondrel-cli's conversation commands on a real store file, with the tiny
// generated model given by --model.

TEST(CliSessionCommands, NewSendShowConversationsAndPromptOnOneStoreFile)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString store = folder.filePath("store.sqlite");

    const CliRun created = cli({"new", "--store", store});
    ASSERT_EQ(created.exitCode, 0) << created.err.toStdString();
    const QString id = QString::fromUtf8(created.out).trimmed();
    // QUuid::fromString gives a null id for text it cannot parse, so this also catches output that
    // is not an id.
    ASSERT_FALSE(QUuid::fromString(id).isNull()) << created.out.toStdString();

    // The spaces and the line feed around the question are there to be trimmed: both the stored
    // message and the title made from it must read "How are you?".
    const CliRun sent = cli({"send", "--store", store, "--conversation", id, "--text", "  How are you?\n", "--model",
                             QStringLiteral(ONDREL_CLI_TEST_MODEL)});
    ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString();

    const CliRun shown = cli({"show", "--store", store, "--conversation", id});
    ASSERT_EQ(shown.exitCode, 0) << shown.err.toStdString();
    const QJsonObject conversation = QJsonDocument::fromJson(shown.out).object();
    EXPECT_EQ(conversation["id"].toString(), id);
    EXPECT_EQ(conversation["title"].toString(), "How are you?");
    const QJsonArray messages = conversation["messages"].toArray();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0]["role"].toString(), "user");
    EXPECT_EQ(messages[0]["text"].toString(), "How are you?");
    EXPECT_EQ(messages[1]["role"].toString(), "assistant");
    EXPECT_TRUE(conversation["documents"].toArray().isEmpty());
    // What was streamed to standard output is the stored reply, then a line feed.
    EXPECT_EQ(QString::fromUtf8(sent.out).toStdString(), (messages[1]["text"].toString() + "\n").toStdString());
    // ISO 8601 UTC with milliseconds.
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")
                    .match(messages[1]["timestamp"].toString())
                    .hasMatch())
        << messages[1]["timestamp"].toString().toStdString();

    const CliRun listed = cli({"conversations", "--store", store});
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QJsonArray list = QJsonDocument::fromJson(listed.out).array();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]["id"].toString(), id);
    EXPECT_EQ(list[0]["updatedAt"].toString(), conversation["updatedAt"].toString());

    // The prompt command prints exactly what the manager builds for the stored conversation.
    const CliRun prompt = cli({"prompt", "--store", store, "--conversation", id, "--question", "How are you?"});
    ASSERT_EQ(prompt.exitCode, 0) << prompt.err.toStdString();
    StoreContext context;
    ASSERT_TRUE(context.open(store));
    Conversation* stored = context.conversation(QUuid::fromString(id));
    ASSERT_NE(stored, nullptr);
    // The stored conversation already holds this question and its reply from the send above. The
    // question is passed again as a new one, just as the command was given it.
    const QString expected = PromptBuilder::build(stored, QStringLiteral("How are you?"));
    EXPECT_EQ(QString::fromUtf8(prompt.out).toStdString(), expected.toStdString());
    // The prompt must end with an open assistant header, the place where the model's reply begins.
    EXPECT_TRUE(expected.endsWith("<|start_header_id|>assistant<|end_header_id|>\n\n"));

    // A blank text and an unknown conversation fail without touching the store.
    EXPECT_NE(cli({"send", "--store", store, "--conversation", id, "--text", " \n ", "--model",
                   QStringLiteral(ONDREL_CLI_TEST_MODEL)})
                  .exitCode,
              0);
    EXPECT_NE(cli({"show", "--store", store, "--conversation", QUuid::createUuid().toString()}).exitCode, 0);
    const CliRun again = cli({"show", "--store", store, "--conversation", id});
    // Still the one exchange from the first send: the blank text was not stored, and neither was
    // the question given to prompt.
    EXPECT_EQ(QJsonDocument::fromJson(again.out).object()["messages"].toArray().size(), 2);
}

TEST(CliSessionCommands, SearchPrintsTheMatchingConversationsNewestFirst)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString store = folder.filePath("store.sqlite");
    // Only ids are carried out of the block, because the conversations should not be used once the
    // context that holds them is gone.
    QUuid older, newer, firstMatch;
    {
        StoreContext context;
        ASSERT_TRUE(context.open(store));
        // The two conversations match in different ways: this one only through its second message,
        // the other only through its title. The query has no accent, so both hits also need é to
        // match e.
        auto* a = new Conversation(QStringLiteral("Trip to Lisbon"));
        auto* b = new Conversation(QStringLiteral("Café list"));
        context.insert(a);
        context.insert(b);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        a->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("nothing"), now));
        a->appendMessage(
            new ChatMessage(MessageRole::Assistant, QStringLiteral("The best café is by the river."), now.addSecs(1)));
        // Makes this conversation a minute older than the other although it was inserted first, so
        // the expected order cannot come from insertion order.
        a->setUpdatedAt(now.addSecs(-60));
        b->setUpdatedAt(now);
        ASSERT_TRUE(context.save());
        older = a->id();
        newer = b->id();
        // Position 1 is the reply, one second later than the message "nothing", which does not
        // match.
        firstMatch = a->sortedMessages()[1]->id();
    }
    const CliRun run = cli({"search", "--store", store, "cafe"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonArray hits = QJsonDocument::fromJson(run.out).array();
    ASSERT_EQ(hits.size(), 2) << run.out.toStdString();
    EXPECT_EQ(hits[0]["id"].toString(), newer.toString(QUuid::WithoutBraces));
    // A hit in the title has no message to point to, so its messageId is null.
    EXPECT_TRUE(hits[0]["messageId"].isNull());
    EXPECT_EQ(hits[1]["id"].toString(), older.toString(QUuid::WithoutBraces));
    EXPECT_EQ(hits[1]["title"].toString(), QStringLiteral("Trip to Lisbon"));
    EXPECT_EQ(hits[1]["messageId"].toString(), firstMatch.toString(QUuid::WithoutBraces));
    EXPECT_EQ(hits[1]["snippet"].toString(), QStringLiteral("The best café is by the river."));
    EXPECT_FALSE(hits[1]["updatedAt"].toString().isEmpty());

    // The words cafe and river are in a message and lisbon is only in that conversation's title.
    // No single text holds all three, so there is no hit, and an empty result is still a success.
    const CliRun none = cli({"search", "--store", store, "cafe river lisbon"});
    ASSERT_EQ(none.exitCode, 0);
    EXPECT_EQ(QJsonDocument::fromJson(none.out).array().size(), 0);
}

// The figures `chat --timings` writes to standard error, one JSON object per turn.
QList<QJsonObject> turnFigures(const QByteArray& err)
{
    QList<QJsonObject> turns;
    // Standard error also carries messages such as "Nothing was sent", so only lines that open
    // with a brace are taken. A line that opens with one but does not parse would still count, as
    // an empty object.
    for (const QByteArray& line : err.split('\n'))
        if (line.startsWith('{'))
            turns.append(QJsonDocument::fromJson(line).object());
    return turns;
}

TEST(CliSessionCommands, ChatSendsEachLineAndTheNextRunReadsWhatTheLastOneKept)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString store = folder.filePath("store.sqlite");
    // Both runs get the same cache folder; that is how the second process can find what the first
    // one left.
    const QString cache = folder.filePath("cache");
    const QString id = QString::fromUtf8(cli({"new", "--store", store}).out).trimmed();
    const QStringList chat =
        {"chat",         "--store", store,      "--conversation", id, "--model", QStringLiteral(ONDREL_CLI_TEST_MODEL),
         "--max-tokens", "6",       "--timings"};

    // Four lines are sent, but the empty one and the one of spaces are refused and produce no
    // figures, hence two turns. The end of the input ends the chat.
    const CliRun first = cli(chat, "First question\n\n   \nSecond one\n", cache);
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    const QList<QJsonObject> turns = turnFigures(first.err);
    ASSERT_EQ(turns.size(), 2) << first.err.toStdString();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(turns[i]["turn"].toInt(), i + 1);
        for (const char* field : {"prompt_tokens", "reused_tokens", "ttft_s", "generated_tokens", "tg_tok_s"})
            EXPECT_TRUE(turns[i][field].isDouble()) << field;
        // Six is the limit given by --max-tokens; the model may stop sooner.
        EXPECT_LE(turns[i]["generated_tokens"].toInt(), 6);
        EXPECT_GT(turns[i]["ttft_s"].toDouble(), 0.0);
    }
    // The cache folder is new, so the first turn has nothing to reuse. The second reuses the
    // tokens it shares with the first exchange, but never its whole prompt, since its own question
    // is new.
    EXPECT_EQ(turns[0]["reused_tokens"].toInt(), 0);
    EXPECT_GT(turns[1]["reused_tokens"].toInt(), 0);
    EXPECT_LT(turns[1]["reused_tokens"].toInt(), turns[1]["prompt_tokens"].toInt());
    EXPECT_EQ(first.err.count("Nothing was sent"), 2) << "the two blank lines are refused";

    // each reply streamed, then a blank line; the store holds the two exchanges
    const QJsonArray messages = QJsonDocument::fromJson(cli({"show", "--store", store, "--conversation", id}).out)
                                    .object()["messages"]
                                    .toArray();
    ASSERT_EQ(messages.size(), 4);
    EXPECT_EQ(messages[0]["text"].toString(), "First question");
    EXPECT_EQ(messages[2]["text"].toString(), "Second one");
    EXPECT_EQ(QString::fromUtf8(first.out),
              messages[1]["text"].toString() + "\n\n" + messages[3]["text"].toString() + "\n\n");

    // a new process starts from the file the last one left
    const CliRun second = cli(chat, "Third\n", cache);
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    const QList<QJsonObject> later = turnFigures(second.err);
    ASSERT_EQ(later.size(), 1);
    // Reuse above zero would only show that something was read from the cache. More than the
    // second turn reused shows that what was kept reaches beyond the state that turn started from.
    EXPECT_GT(later[0]["reused_tokens"].toInt(), turns[1]["reused_tokens"].toInt());
}

TEST(CliSessionCommands, RegenerateReplacesTheNewestReply)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString store = folder.filePath("store.sqlite");
    const QString model = QStringLiteral(ONDREL_CLI_TEST_MODEL);
    const QString id = QString::fromUtf8(cli({"new", "--store", store}).out).trimmed();
    // Runs show again on each call, so the result is what the store file holds at that moment.
    const auto messages = [&] {
        return QJsonDocument::fromJson(cli({"show", "--store", store, "--conversation", id}).out)
            .object()["messages"]
            .toArray();
    };

    // Nothing to regenerate yet: refused, nothing stored.
    EXPECT_NE(cli({"regenerate", "--store", store, "--conversation", id, "--model", model}).exitCode, 0);
    EXPECT_TRUE(messages().isEmpty());

    ASSERT_EQ(cli({"send", "--store", store, "--conversation", id, "--text", "First", "--model", model}).exitCode, 0);
    ASSERT_EQ(cli({"send", "--store", store, "--conversation", id, "--text", "Second", "--model", model}).exitCode, 0);
    {
        // a text the model's reply cannot be
        StoreContext context;
        ASSERT_TRUE(context.open(store));
        // The newest message is the last reply. With a marker text in its place, the change is
        // visible even if the model writes the same reply as before.
        context.conversation(QUuid::fromString(id))->sortedMessages().constLast()->setText("The reply to replace");
        ASSERT_TRUE(context.save());
    }
    const QJsonArray before = messages();
    ASSERT_EQ(before.size(), 4);

    const CliRun again = cli({"regenerate", "--store", store, "--conversation", id, "--model", model});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    const QJsonArray after = messages();
    ASSERT_EQ(after.size(), 4);
    // The earlier messages are compared as whole objects, so no field of theirs may change.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(after[i].toObject(), before[i].toObject()) << i;
    // The reply is rewritten in place: it keeps its id and its time, and only the text is new.
    EXPECT_EQ(after[3]["id"].toString(), before[3]["id"].toString());
    EXPECT_EQ(after[3]["timestamp"].toString(), before[3]["timestamp"].toString());
    EXPECT_NE(after[3]["text"].toString(), "The reply to replace");
    // streamed to standard output, then a line feed (a reply whose decoded text changed behind
    // what was printed is printed again whole, on a line of its own)
    EXPECT_TRUE(QString::fromUtf8(again.out).endsWith(after[3]["text"].toString() + "\n")) << again.out.toStdString();
}

// The interrupt key in `chat`: during a reply it stops that reply, which keeps the text
// printed so far; at the prompt it ends the chat.
TEST(CliSessionCommands, InterruptStopsTheReplyAndAtThePromptEndsTheChat)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString store = folder.filePath("store.sqlite");
    const QString id = QString::fromUtf8(cli({"new", "--store", store}).out).trimmed();
    // The process is handled directly because cli() returns only when the program has ended, and
    // this test must signal it while it runs.
    QProcess chat;
    chat.start(QStringLiteral(ONDREL_CLI_PATH),
               {"chat", "--store", store, "--conversation", id, "--model", QStringLiteral(ONDREL_CLI_TEST_MODEL),
                "--max-tokens", "4000", "--timings"});
    ASSERT_TRUE(chat.waitForStarted());
    chat.write("Tell me a long story\n");
    QByteArray out;
    // Collects output until the condition holds, for at most 400 waits of 50 ms, about 20 seconds.
    // A wait ends early when data arrives. The condition is tested once more at the end, so output
    // from the last wait counts.
    const auto readUntil = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 400 && !done(); ++i) {
            chat.waitForReadyRead(50);
            out += chat.readAllStandardOutput();
        }
        return done();
    };
    // The first output proves that the reply has begun. A signal sent earlier could arrive while
    // the program is still starting.
    ASSERT_TRUE(readUntil([&] { return !out.isEmpty(); })) << "the reply does not stream";
    ::kill(pid_t(chat.processId()), SIGINT);
    // The blank line is written when a reply is over. The second interrupt must wait for it, or it
    // would hit the reply again instead of the prompt.
    ASSERT_TRUE(readUntil([&] { return out.endsWith("\n\n"); }));
    EXPECT_EQ(chat.state(), QProcess::Running) << "the interrupt during a reply ended the chat";

    ::kill(pid_t(chat.processId()), SIGINT);
    // The input was never closed, so it is the interrupt that ends the chat, not the end of the
    // input.
    ASSERT_TRUE(chat.waitForFinished(20000));
    // NormalExit means that the program handled the signal and returned by itself; a process
    // killed by SIGINT would be reported as CrashExit.
    EXPECT_EQ(chat.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(chat.exitCode(), 0);
    out += chat.readAllStandardOutput();
    const QList<QJsonObject> turns = turnFigures(chat.readAllStandardError());
    ASSERT_EQ(turns.size(), 1);
    // The limit was 4000 tokens, so a count below 3000 shows that the reply was cut short. An
    // interrupted turn still writes its figures.
    EXPECT_LT(turns[0]["generated_tokens"].toInt(), 3000);

    const QJsonArray messages = QJsonDocument::fromJson(cli({"show", "--store", store, "--conversation", id}).out)
                                    .object()["messages"]
                                    .toArray();
    ASSERT_EQ(messages.size(), 2);
    // The stored reply is exactly what was printed, and the interrupt at the prompt added nothing
    // to standard output.
    EXPECT_EQ(QString::fromUtf8(out).toStdString(), (messages[1]["text"].toString() + "\n\n").toStdString());
}

// A reply keeps the passages its prompt held: `show` lists them for the reply in prompt order and
// they are exactly the document turn that `prompt` prints for the same question; removing one
// document shows its passages as removed and leaves the other document's.
TEST(CliSessionCommands, ShowListsTheSourcesOfAReplyAsThePromptHeldThem)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString store = folder.filePath("store.sqlite");
    const QString question = QStringLiteral("Where do the herons nest in winter?");
    QString id;
    {
        StoreContext context;
        ASSERT_TRUE(context.open(store));
        auto* conversation = new Conversation(QStringLiteral("New Chat"));
        context.insert(conversation);
        // Vectors of the encoder the commands embed with, and words the question shares with some
        // chunks, so the ranked passages depend on the question. The first document has more
        // chunks than reach the prompt.
        const auto addDocument = [&](const QString& name, const QStringList& texts) {
            auto* document = new MarlixDocument(name, 1);
            document->setConversation(conversation);
            // The document is marked with the identity of the same service that makes its vectors
            // below.
            document->setEmbeddingModel(EmbeddingService::shared().identity());
            context.insert(document);
            for (qsizetype i = 0; i < texts.size(); ++i) {
                const std::optional<std::vector<double>> vector = EmbeddingService::shared().embed(texts[i]);
                // In a lambda a failed ASSERT leaves only the lambda, and it compiles only because
                // the lambda returns nothing.
                ASSERT_TRUE(vector.has_value());
                // Indexes go up in steps of three (0, 3, 6 and so on), so that a chunk's own index
                // can be told apart from its position in the list.
                document->appendChunk(new DocumentChunk(texts[i], i * 3, *vector));
            }
        };
        QStringList birds;
        // The remainder is 1 for i = 1, 5, 9 and 13, so four of the 14 chunks speak of herons. The
        // last of them lies beyond the first ten chunks.
        for (int i = 0; i < 14; ++i)
            birds.append(
                i % 4 == 1
                    ? QStringLiteral("In winter the herons nest in the reeds by lake %1.").arg(i)
                    : QStringLiteral("Paragraph %1 lists the parish accounts of the year %2.").arg(i).arg(1800 + i));
        addDocument(QStringLiteral("birds.pdf"), birds);
        addDocument(QStringLiteral("notes.pdf"), {QStringLiteral("A short note about boats.")});
        ASSERT_TRUE(context.save());
        id = conversation->id().toString(QUuid::WithoutBraces);
    }

    const CliRun sent = cli({"send", "--store", store, "--conversation", id, "--text", question, "--model",
                             QStringLiteral(ONDREL_CLI_TEST_MODEL)});
    ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    // Asked after the send, so the history is longer than it was for the reply, but the same
    // question must pick the same passages.
    const CliRun prompt = cli({"prompt", "--store", store, "--conversation", id, "--question", question});
    ASSERT_EQ(prompt.exitCode, 0) << prompt.err.toStdString();

    // Lists the sources of the only reply, read afresh from the store. It uses EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    const auto replySources = [&] {
        const CliRun shown = cli({"show", "--store", store, "--conversation", id});
        EXPECT_EQ(shown.exitCode, 0) << shown.err.toStdString();
        const QJsonArray messages = QJsonDocument::fromJson(shown.out).object()["messages"].toArray();
        EXPECT_EQ(messages.size(), 2);
        EXPECT_FALSE(messages[0].toObject().contains("sources"));  // only replies have sources
        return messages[1]["sources"].toArray();
    };
    const QJsonArray sources = replySources();
    ASSERT_EQ(sources.size(), 11);  // ten of the first document's 14 chunks and the other's one

    // The document turn written back from the sources, as the prompt holds it.
    QStringList blocks;
    QString current;
    QStringList texts;
    for (const QJsonValue& source : sources) {
        EXPECT_FALSE(source["removed"].toBool());
        // A change of document name closes the block collected so far. At the first source the
        // name differs from the empty start value, but there are no texts yet, so no empty block
        // is written. The documents therefore need different names.
        if (source["document"].toString() != current && !texts.isEmpty()) {
            blocks.append("DOCUMENT: " + current + "\n\n" + texts.join("\n\n"));
            texts.clear();
        }
        current = source["document"].toString();
        texts.append(source["text"].toString());
    }
    // The loop closes a block only when the next document begins, so the last one is added here.
    // Ten passages of birds.pdf and one of notes.pdf give two blocks.
    blocks.append("DOCUMENT: " + current + "\n\n" + texts.join("\n\n"));
    const QString turn = "<|start_header_id|>system<|end_header_id|>\n\n" + DocumentContext::instruction +
        blocks.join("\n\n---\n\n") + "<|eot_id|>";
    EXPECT_TRUE(QString::fromUtf8(prompt.out).contains(turn)) << QString::fromUtf8(prompt.out).toStdString();
    // Indexes are the chunks' own, in document order within each document; the ranked passages
    // about herons are among them.
    EXPECT_EQ(sources[0]["index"].toInt(), 0);
    // The second chunk has index 1 * 3 = 3; a position in the list would give 1.
    EXPECT_EQ(sources[1]["index"].toInt(), 3);
    int herons = 0;
    for (const QJsonValue& source : sources)
        herons += source["text"].toString().contains("herons") ? 1 : 0;
    // All four must be present. Taking simply the first ten chunks would give three, from i = 1, 5
    // and 9, so the one at i = 13 can only come from ranking.
    EXPECT_EQ(herons, 4);
    EXPECT_EQ(sources[10]["document"].toString(), "notes.pdf");

    {
        StoreContext context;
        ASSERT_TRUE(context.open(store));
        Conversation* conversation = context.conversation(QUuid::fromString(id));
        ASSERT_NE(conversation, nullptr);
        // The first document is birds.pdf, whose passages are the first ten sources.
        context.remove(conversation->documents().value(0));
        ASSERT_TRUE(context.save());
    }
    const QJsonArray after = replySources();
    // The reply keeps an entry for each passage it was given, so the list does not shrink when a
    // document is removed. The entries that lost their document have neither name nor text.
    ASSERT_EQ(after.size(), sources.size());
    for (qsizetype i = 0; i < 10; ++i) {
        EXPECT_TRUE(after[i]["removed"].toBool());
        EXPECT_TRUE(after[i]["document"].isNull());
        EXPECT_TRUE(after[i]["text"].isNull());
    }
    // Compared as a whole object, so the removal may not alter any field of the other document's
    // source.
    EXPECT_EQ(after[10].toObject(), sources[10].toObject());
}
