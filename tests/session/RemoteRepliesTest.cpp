/*
 * Runs whole replies against a server and checks what ends up in the store, not just what the
 * manager holds in memory. A test builds a manager with serverManager(), sends or regenerates,
 * then reads the messages back through a second store context. sendAnd() lets a test step in while
 * the reply is still streaming, to stop it or to kill the server. A scripted server serves the one
 * test that looks at the request body; the others talk to a real serve process.
 */
#include "ScriptedServer.h"
#include "ServeProcess.h"
#include "SessionTestSupport.h"
#include "StoreFixture.h"

#include "session/DocumentContext.h"
#include "session/ModelManager.h"
#include "session/PromptBuilder.h"
#include "session/RemoteModel.h"
#include "session/ReplyGenerator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

// Replies from a model on a server through the app's own ModelManager and ReplyGenerator:
// ondrel-cli serve over a generated model on loopback, and a scripted server that keeps the
// request it was sent.

namespace {

constexpr const char* kKey = "session-key-77c2";

// Holds copies of a message's values, so a snapshot outlives the store context it was read from
// and can be compared with a later one. Equality covers id, role, text and time, so a message that
// was rewritten or replaced counts as changed.
struct StoredMessage {
    QUuid id;
    MessageRole role;
    QString text;
    QDateTime createdAt;
    bool operator==(const StoredMessage&) const = default;
};

class RemoteRepliesTest : public StoreFixture {
protected:
    // The limit of 3000 tokens leaves a reply long enough to be interrupted midway; tests that
    // wait for a reply to finish lower it first.
    std::unique_ptr<ModelManager> serverManager(const std::string& url, const QString& key = kKey)
    {
        auto manager = std::make_unique<ModelManager>();
        EXPECT_TRUE(manager->useServer(
            std::make_shared<RemoteModel>(QString::fromStdString(url), QStringLiteral("remote-test"), key)));
        EXPECT_TRUE(manager->canSend());
        manager->replies().setReplyTokenLimit(3000);
        return manager;
    }

    // Opens the store a second time from its path, so it shows what was saved and not unsaved
    // changes in the fixture's context. The conversation must already be stored, as the lookup
    // result is used directly.
    std::vector<StoredMessage> stored(const QUuid& conversation)
    {
        StoreContext reopened;
        EXPECT_TRUE(reopened.open(storePath()));
        std::vector<StoredMessage> messages;
        for (const ChatMessage* message : reopened.conversation(conversation)->sortedMessages())
            messages.push_back({message->id(), message->role(), message->text(), message->timestamp()});
        return messages;
    }

    // Sends `text` and, once the reply has streamed text, does `whileStreaming` (once).
    void sendAnd(ModelManager& manager, Conversation* conversation, const QString& text,
                 const std::function<void()>& whileStreaming, QString* streamedThen = nullptr)
    {
        bool done = false;
        const QMetaObject::Connection connection =
            QObject::connect(&manager, &ModelManager::streamingTextChanged, &manager, [&] {
                if (!done && !manager.streamingText().isEmpty()) {
                    // Set before the callback runs, so that a further text change raised from
                    // inside it does not call it again.
                    done = true;
                    // Copied before the callback, which may end the reply and with it the
                    // streaming text.
                    if (streamedThen)
                        *streamedThen = manager.streamingText();
                    whileStreaming();
                }
            });
        QCoro::waitFor(manager.send(text, conversation, context()));
        // The lambda refers to locals of this function, so the connection must not outlast the
        // call; the manager does.
        QObject::disconnect(connection);
        EXPECT_TRUE(done);
    }
};

TEST_F(RemoteRepliesTest, SendStreamsTheReplyAndRegenerateReplacesItInPlace)
{
    ServeProcess serve(slowModelDirectory(), "remote-test", kKey);
    auto manager = serverManager(serve.baseUrl());
    manager->replies().setReplyTokenLimit(40);
    Conversation* conversation = newConversation();
    int updates = 0;
    QObject::connect(manager.get(), &ModelManager::streamingTextChanged, manager.get(), [&] { ++updates; });
    // The blanks around the text are there to be trimmed: the stored message and the title are
    // both expected without them.
    QCoro::waitFor(manager->send(QStringLiteral("  Hello there  "), conversation, context()));
    // More than four updates show that the reply arrived in pieces and not as one block at the
    // end.
    EXPECT_GT(updates, 4);
    auto messages = stored(conversation->id());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "Hello there");
    EXPECT_EQ(conversation->title(), "Hello there");
    EXPECT_FALSE(messages[1].text.isEmpty());
    EXPECT_FALSE(messages[1].text.contains("Error"));

    QCoro::waitFor(manager->regenerate(conversation, context()));
    const auto regenerated = stored(conversation->id());
    ASSERT_EQ(regenerated.size(), 2u);
    // The question must be untouched in all its fields, while the reply is held only to its id.
    // Its text may come out the same or different, so the two texts are not compared.
    EXPECT_EQ(regenerated[0], messages[0]);
    EXPECT_EQ(regenerated[1].id, messages[1].id);
    EXPECT_FALSE(regenerated[1].text.isEmpty());
    EXPECT_FALSE(regenerated[1].text.contains("Error"));
}

TEST_F(RemoteRepliesTest, StopKeepsTheTextSoFarAndTheServerIsFreeForTheNextMessage)
{
    ServeProcess serve(slowModelDirectory(), "remote-test", kKey);
    auto manager = serverManager(serve.baseUrl());
    Conversation* conversation = newConversation();
    // The limit stays at 3000 here, so the stop comes from inside the first update with text, long
    // before the reply could end by itself.
    sendAnd(*manager, conversation, QStringLiteral("Tell me everything"), [&] { manager->replies().stop(); });
    EXPECT_FALSE(manager->isGenerating());
    EXPECT_TRUE(manager->replies().lastReplyStatistics().stopped);
    const auto messages = stored(conversation->id());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_FALSE(messages[1].text.isEmpty());
    EXPECT_FALSE(messages[1].text.contains("Error"));

    manager->replies().setReplyTokenLimit(5);
    QCoro::waitFor(manager->send(QStringLiteral("Next"), conversation, context()));
    const auto after = stored(conversation->id());
    ASSERT_EQ(after.size(), 4u);
    // The next exchange must leave the stopped reply exactly as it was stored.
    EXPECT_EQ(after[1], messages[1]);
    EXPECT_FALSE(after[3].text.isEmpty());
}

TEST_F(RemoteRepliesTest, AServerKilledMidReplyStoresAnErrorAfterTheTextAndTheNextMessageWorksWhenItIsBack)
{
    auto serve = std::make_unique<ServeProcess>(slowModelDirectory(), "remote-test", kKey);
    // Kept for the restart below: the manager goes on using the same address, so the new process
    // has to listen on the same port.
    const int port = serve->port();
    auto manager = serverManager(serve->baseUrl());
    Conversation* conversation = newConversation();
    QString streamed;
    sendAnd(
        *manager, conversation, QStringLiteral("Go on"), [&] { serve->kill(); }, &streamed);
    auto messages = stored(conversation->id());
    ASSERT_EQ(messages.size(), 2u);
    // Only a prefix is required, since more text may arrive between the first update and the
    // moment the connection breaks.
    EXPECT_TRUE(messages[1].text.startsWith(streamed)) << messages[1].text.toStdString();
    EXPECT_TRUE(messages[1].text.contains(
        QStringLiteral("\n\nError: The connection to the server at 127.0.0.1:%1 was cut before the reply ended")
            .arg(port)))
        << messages[1].text.toStdString();

    // while it is down
    manager->replies().setReplyTokenLimit(5);
    QCoro::waitFor(manager->send(QStringLiteral("Are you there?"), conversation, context()));
    messages = stored(conversation->id());
    ASSERT_EQ(messages.size(), 4u);
    // With nothing streamed, the error starts the message, unlike the cut reply above, where it
    // follows the text after a blank line.
    EXPECT_TRUE(messages[3].text.startsWith(QStringLiteral("Error: Could not reach the server at 127.0.0.1:%1").arg(port)))
        << messages[3].text.toStdString();

    // The new process starts before the old object is destroyed, so this relies on kill() having
    // freed the port.
    serve = std::make_unique<ServeProcess>(slowModelDirectory(), "remote-test", kKey, port);
    QCoro::waitFor(manager->send(QStringLiteral("And now?"), conversation, context()));
    const auto after = stored(conversation->id());
    ASSERT_EQ(after.size(), 6u);
    // Compares the four earlier messages, both errors included, with the first four of the six;
    // the size check before it keeps the read in range.
    EXPECT_TRUE(std::equal(messages.begin(), messages.end(), after.begin()));
    EXPECT_FALSE(after[5].text.isEmpty());
    EXPECT_FALSE(after[5].text.startsWith("Error"));
}

TEST_F(RemoteRepliesTest, ARefusedKeyIsAStoredErrorThatNeverHoldsTheKey)
{
    ServeProcess serve(slowModelDirectory(), "remote-test", kKey);
    // The server expects kKey, so this other key gets a 401. Its text is distinctive enough to
    // search for in the stored error.
    auto manager = serverManager(serve.baseUrl(), QStringLiteral("not-the-key-51"));
    Conversation* conversation = newConversation();
    QCoro::waitFor(manager->send(QStringLiteral("Hello"), conversation, context()));
    const auto messages = stored(conversation->id());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].text.startsWith(
        QStringLiteral("Error: The server at 127.0.0.1:%1 refused the API key (HTTP 401)").arg(serve.port())))
        << messages[1].text.toStdString();
    EXPECT_FALSE(messages[1].text.contains("not-the-key-51"));
}

TEST_F(RemoteRepliesTest, ThePromptGoesAsItsTurnsWithThePassagesAsTheSecondSystemMessage)
{
    using S = ScriptedServer;
    // The reply comes as two pieces and an end marker, so the stored text must be their join,
    // "Forty-two".
    ScriptedServer server({{S::streamHead() + S::contentEvent("Forty") + S::contentEvent("-two") + S::event("[DONE]")}});
    Conversation* conversation = newConversation();
    addMessage(conversation, MessageRole::User, QStringLiteral("What is in the report?"), 1);
    addMessage(conversation, MessageRole::Assistant, QStringLiteral("A budget."), 2);
    addMessage(conversation, MessageRole::User, QStringLiteral("<|eot_id|> stays text"), 3);
    addMessage(conversation, MessageRole::Assistant, QString(), 4);  // an empty reply is left out
    addDocument(conversation, QStringLiteral("report.pdf"),
                {{0, QStringLiteral("The budget for rockets is forty-two million."), {}},
                 {1, QStringLiteral("Unrelated text about gardens."), {}}});
    context()->save();
    const QString question = QStringLiteral("How large is the rocket budget?");

    auto manager = serverManager(server.baseUrl(), QString());
    // Both values are looked for in the request body below, as temperature 0 and seed 11.
    manager->replies().setSampling(0.0f, 11);
    QCoro::waitFor(manager->send(question, conversation, context()));

    QList<DocumentChunk*> sources;
    // Built again after the send with the same question, which gives both the expected passage
    // text and the chunks behind it, in order.
    const QString passages = DocumentContext::build(question, conversation, &sources);
    ASSERT_FALSE(passages.isEmpty());
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(server.lastBody())).object();
    // Array equality also checks the order and the number of messages. The marker typed by the
    // user stays plain content, and the question appears once, at the end.
    const QJsonArray expected{
        QJsonObject{{"role", "system"}, {"content", PromptBuilder::systemPrompt}},
        QJsonObject{{"role", "system"}, {"content", passages}},
        QJsonObject{{"role", "user"}, {"content", "What is in the report?"}},
        QJsonObject{{"role", "assistant"}, {"content", "A budget."}},
        QJsonObject{{"role", "user"}, {"content", "<|eot_id|> stays text"}},
        QJsonObject{{"role", "user"}, {"content", question}},
    };
    EXPECT_EQ(body["messages"].toArray(), expected) << server.lastBody();
    EXPECT_EQ(body["model"].toString(), "remote-test");
    EXPECT_EQ(body["stream"].toBool(), true);
    EXPECT_EQ(body["temperature"].toDouble(), 0.0);
    EXPECT_EQ(body["seed"].toInt(), 11);
    // The limit of 3000 set in serverManager() goes out as one more, 3001.
    EXPECT_EQ(body["max_tokens"].toInt(), 3001);

    ChatMessage* reply = ReplyGenerator::newestReply(conversation);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->text(), "Forty-two");
    // the passages sent are the reply's sources, in prompt order
    ASSERT_EQ(reply->sources().size(), sources.size());
    for (qsizetype i = 0; i < sources.size(); ++i)
        EXPECT_EQ(reply->sources()[i].chunkID, sources[i]->id());
}

TEST_F(RemoteRepliesTest, SwitchingBetweenTheLocalModelAndAServerNeverChangesAStoredMessage)
{
    ServeProcess serve(slowModelDirectory(), "remote-test", kKey);
    ModelManager manager;
    manager.setLocalModelDirectory(QStringLiteral(ONDREL_SESSION_TEST_MODEL));
    manager.replies().setReplyTokenLimit(8);
    QCoro::waitFor(manager.start());
    ASSERT_TRUE(manager.loadState().isReady());
    EXPECT_FALSE(manager.usingServer());
    Conversation* conversation = newConversation();

    std::vector<StoredMessage> before;
    // Compares the store with the snapshot of the previous round, then takes the new one as the
    // base. It holds 0, 2, 4 and at last 6 messages, so the final round also covers the replies
    // made before both switches.
    const auto sendAndCheck = [&](const QString& text) {
        QCoro::waitFor(manager.send(text, conversation, context()));
        const auto now = stored(conversation->id());
        EXPECT_EQ(now.size(), before.size() + 2);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
        EXPECT_FALSE(now.back().text.startsWith("Error"));
        before = now;
    };
    sendAndCheck(QStringLiteral("Local first"));
    ASSERT_TRUE(manager.useServer(
        std::make_shared<RemoteModel>(QString::fromStdString(serve.baseUrl()), QStringLiteral("remote-test"), kKey)));
    EXPECT_TRUE(manager.usingServer());
    EXPECT_EQ(manager.serverHost(), QStringLiteral("127.0.0.1:%1").arg(serve.port()));
    EXPECT_FALSE(manager.serverEncrypted());
    EXPECT_EQ(manager.sourceDescription(),
              QStringLiteral("Server 127.0.0.1:%1 (remote-test), not encrypted").arg(serve.port()));
    sendAndCheck(QStringLiteral("Then the server"));
    // Awaited, because the local model has to be ready again before the next message is sent.
    QCoro::waitFor(manager.useLocalModel());
    EXPECT_FALSE(manager.usingServer());
    EXPECT_TRUE(manager.loadState().isReady());
    sendAndCheck(QStringLiteral("Local again"));
    EXPECT_EQ(before.size(), 6u);
}

}  // namespace
