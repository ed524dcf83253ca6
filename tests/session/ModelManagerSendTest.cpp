#include "LoopbackHub.h"
#include "SessionTestSupport.h"
#include "StoreFixture.h"

#include "llm/Error.h"
#include "llm/generation/ModelContainer.h"
#include "session/MessageText.h"
#include "session/ModelLoader.h"
#include "session/ModelManager.h"
#include "session/PromptBuilder.h"
#include "session/ReplyGenerator.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// These tests run the real runtime on a tiny generated model (context length
// 4096, so a reply of 801 tokens always fits after a short prompt).

namespace {

const QString tinyModel = QStringLiteral(ONDREL_SESSION_TEST_MODEL);

// What the manager publishes during one reply, in the order it happens: each
// change of streamingText, streamingMessageID and isGenerating.
struct ReplyTrace {
    enum class What { Text, Id, Generating };
    struct Event {
        What what;
        QString text;  // streamingText after a Text event
        bool generating;  // isGenerating at the event
        QUuid id;  // streamingMessageID at the event
    };
    std::vector<Event> events;

    // The streamingText values set for the placeholder after the start's
    // reset and before the completion: one per generated token.
    std::vector<QString> tokenTexts() const
    {
        std::vector<QString> texts;
        bool started = false;
        for (const Event& event : events) {
            if (event.what == What::Text && !event.id.isNull()) {
                if (started)
                    texts.push_back(event.text);
                started = true;
            }
        }
        return texts;
    }
    QString lastStreamed() const
    {
        const std::vector<QString> texts = tokenTexts();
        return texts.empty() ? QString() : texts.back();
    }
};

class ReplyRecorder {
public:
    ReplyRecorder(ModelManager& manager, ReplyTrace& trace)
    {
        const auto record = [&manager, &trace](ReplyTrace::What what) {
            trace.events.push_back(
                {what, manager.streamingText(), manager.isGenerating(), manager.streamingMessageID()});
        };
        QObject::connect(&manager, &ModelManager::streamingTextChanged, &manager,
                         [record] { record(ReplyTrace::What::Text); });
        QObject::connect(&manager, &ModelManager::streamingMessageIDChanged, &manager,
                         [record] { record(ReplyTrace::What::Id); });
        QObject::connect(&manager, &ModelManager::isGeneratingChanged, &manager,
                         [record] { record(ReplyTrace::What::Generating); });
    }
};

}  // namespace

class ModelManagerSendTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        ASSERT_TRUE(QFileInfo::exists(tinyModel + "/config.json")) << "missing test model " << tinyModel.toStdString();
    }

    // A manager with the tiny model loaded from its folder.
    std::unique_ptr<ModelManager> loadedManager()
    {
        auto manager = std::make_unique<ModelManager>();
        manager->setLocalModelDirectory(tinyModel);
        QCoro::waitFor(manager->loadModel());
        EXPECT_EQ(manager->loadState(), LoadState::ready());
        return manager;
    }

    // Reads the conversation back from the store file with a second context.
    struct Stored {
        QString title;
        std::vector<std::pair<MessageRole, QString>> messages;
    };
    Stored readBack(const QUuid& id)
    {
        StoreContext other;
        EXPECT_TRUE(other.open(storePath()));
        Stored stored;
        Conversation* conversation = other.conversation(id);
        if (!conversation) {
            ADD_FAILURE() << "conversation not stored";
            return stored;
        }
        stored.title = conversation->title();
        for (const ChatMessage* message : conversation->sortedMessages())
            stored.messages.emplace_back(message->role(), message->text());
        return stored;
    }
};

TEST_F(ModelManagerSendTest, RefusedSendsStoreNothing)
{
    Conversation* conversation = newConversation();
    context()->save();

    // Not loaded: nothing stored, nothing published.
    {
        ModelManager manager;
        ReplyTrace trace;
        ReplyRecorder recorder(manager, trace);
        QCoro::waitFor(manager.send("Hello", conversation, context()));
        EXPECT_TRUE(conversation->messages().isEmpty());
        EXPECT_TRUE(trace.events.empty());
        EXPECT_FALSE(manager.isGenerating());
    }

    // Blank after trimming (spaces, tabs, line feeds, no-break and line separators).
    std::unique_ptr<ModelManager> manager = loadedManager();
    for (const QString& blank :
         {QString(), QString("   "), QString("\n\t\r\n"), QString::fromUtf8("\u00a0\u2028 \u3000")}) {
        QCoro::waitFor(manager->send(blank, conversation, context()));
        EXPECT_TRUE(conversation->messages().isEmpty()) << blank.toStdString();
        EXPECT_FALSE(manager->isGenerating());
    }
    EXPECT_EQ(conversation->title(), "New Chat");

    // While a reply runs: the second text is dropped and the first reply goes on.
    ReplyTrace trace;
    ReplyRecorder recorder(*manager, trace);
    QCoro::Task<> first = manager->send("first question", conversation, context());
    ASSERT_TRUE(manager->isGenerating());
    QCoro::waitFor(manager->send("second question", conversation, context()));
    EXPECT_EQ(conversation->messages().size(), 2);
    QCoro::waitFor(first);
    ASSERT_EQ(conversation->messages().size(), 2);
    EXPECT_EQ(conversation->sortedMessages()[0]->text(), "first question");
    EXPECT_EQ(conversation->sortedMessages()[1]->text(), trace.lastStreamed());
    EXPECT_FALSE(manager->isGenerating());
}

TEST_F(ModelManagerSendTest, TrimsTheTextAndTitlesFromTheFirstUserMessageOnly)
{
    std::unique_ptr<ModelManager> manager = loadedManager();
    Conversation* conversation = newConversation();
    context()->save();

    // 45 user-perceived characters after trimming (51 UTF-16 units); the
    // first 40 hold a line break, a run of spaces, a flag (two code points)
    // and an e with a combining accent.
    const QString inner = QString::fromUtf8("Plan\nfor   \U0001F1EB\U0001F1F7 cafe\u0301 trip: what to pack and see?");
    const QString raw = QStringLiteral("  \t") + inner + QStringLiteral("\n");
    QCoro::waitFor(manager->send(raw, conversation, context()));
    const QString title = QString::fromUtf8("Plan\nfor   \U0001F1EB\U0001F1F7 cafe\u0301 trip: what to pack and");
    EXPECT_EQ(conversation->title(), title);
    EXPECT_EQ(conversation->sortedMessages().first()->text(), inner);

    QCoro::waitFor(manager->send("Something else entirely", conversation, context()));
    EXPECT_EQ(conversation->title(), title);

    // A conversation that already holds a user message keeps its title.
    Conversation* older = newConversation();
    older->setTitle("Kept");
    addMessage(older, MessageRole::User, "earlier", 0);
    addMessage(older, MessageRole::Assistant, "answer", 1);
    context()->save();
    QCoro::waitFor(manager->send("A new question", older, context()));
    EXPECT_EQ(older->title(), "Kept");

    const Stored stored = readBack(conversation->id());
    EXPECT_EQ(stored.title, title);
    ASSERT_EQ(stored.messages.size(), 4u);
    EXPECT_EQ(stored.messages[0].second, inner);
    EXPECT_EQ(stored.messages[2].second, "Something else entirely");
}

TEST_F(ModelManagerSendTest, EveryStreamingUpdateTakesEffectBeforeTheCompletionAndNoneAfter)
{
    std::unique_ptr<ModelManager> manager = loadedManager();
    Conversation* conversation = newConversation();
    context()->save();
    ReplyTrace trace;
    ReplyRecorder recorder(*manager, trace);
    bool placeholderRead = false;
    QString placeholderWhileStreaming = QStringLiteral("(not read)");
    QObject::connect(manager.get(), &ModelManager::streamingTextChanged, manager.get(), [&] {
        // While the reply runs, the placeholder is already in the store file with empty text.
        if (placeholderRead || manager->streamingText().isEmpty())
            return;
        placeholderRead = true;
        const Stored stored = readBack(conversation->id());
        ASSERT_EQ(stored.messages.size(), 2u);
        EXPECT_EQ(stored.messages[1].first, MessageRole::Assistant);
        placeholderWhileStreaming = stored.messages[1].second;
    });

    QCoro::waitFor(manager->send("Tell me a story", conversation, context()));
    // Let anything still queued run: nothing may change after the completion.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    using What = ReplyTrace::What;
    const std::vector<ReplyTrace::Event>& events = trace.events;
    ASSERT_GE(events.size(), 6u);
    ASSERT_EQ(conversation->messages().size(), 2);
    ChatMessage* reply = conversation->sortedMessages()[1];

    // Start: isGenerating, then the placeholder's id, then the text reset.
    EXPECT_EQ(events[0].what, What::Generating);
    EXPECT_EQ(events[1].what, What::Id);
    EXPECT_EQ(events[1].id, reply->id());
    EXPECT_EQ(events[2].what, What::Text);
    EXPECT_EQ(events[2].text, "");
    // Then one text update per token, all while generating the placeholder's reply.
    const std::size_t end = events.size() - 3;
    for (std::size_t i = 3; i < end; ++i) {
        EXPECT_EQ(events[i].what, What::Text) << i;
        EXPECT_TRUE(events[i].generating) << i;
        EXPECT_EQ(events[i].id, reply->id()) << i;
    }
    EXPECT_LE(end - 3, 801u);
    // Completion, last of all: the id cleared, the text emptied, isGenerating false.
    EXPECT_EQ(events[end].what, What::Id);
    EXPECT_TRUE(events[end].id.isNull());
    EXPECT_EQ(events[end + 1].what, What::Text);
    EXPECT_EQ(events[end + 1].text, "");
    EXPECT_EQ(events[end + 2].what, What::Generating);
    EXPECT_FALSE(events[end + 2].generating);

    // The stored reply is the text of the last token's update.
    EXPECT_EQ(reply->text(), end > 3 ? events[end - 1].text : QString());
    if (end > 3) {
        EXPECT_TRUE(placeholderRead);
        EXPECT_EQ(placeholderWhileStreaming, "");
    }
    // Stop tokens are never part of the reply.
    EXPECT_FALSE(reply->text().contains("<|eot_id|>"));
    EXPECT_FALSE(reply->text().contains("<|end_of_text|>"));
    EXPECT_FALSE(reply->text().contains("<|eom_id|>"));
    EXPECT_EQ(readBack(conversation->id()).messages[1].second, reply->text());
}

TEST_F(ModelManagerSendTest, TooLongPromptEndsTheReplyWithTheRuntimeErrorAndTheSessionGoesOn)
{
    std::unique_ptr<ModelManager> manager = loadedManager();
    Conversation* conversation = newConversation();
    context()->save();
    QString longText;
    for (int i = 0; longText.size() < 40000; ++i)
        longText += QStringLiteral("paragraph %1 of a very long pasted text; ").arg(i);

    // The runtime's own description of this failure, for the same prompt.
    std::string description;
    {
        const QString stored = trimmedMessageText(longText);
        Conversation alone(QStringLiteral("probe"));
        alone.appendMessage(new ChatMessage(MessageRole::User, stored, QDateTime::currentDateTimeUtc()));
        const std::string prompt = PromptBuilder::build(&alone, stored).toStdString();
        auto container = llm::loadModelContainer(tinyModel.toStdString());
        try {
            container->perform([&](llm::LoadedModel& model) { model.generate(model.prepareInput(prompt), {}, {}); })
                .get();
            FAIL() << "the prompt fits the model";
        } catch (const llm::Error& error) {
            description = error.what();
        }
    }

    ReplyTrace trace;
    ReplyRecorder recorder(*manager, trace);
    QCoro::waitFor(manager->send(longText, conversation, context()));
    ASSERT_EQ(conversation->messages().size(), 2);
    const QString expected = QStringLiteral("Error: ") + QString::fromStdString(description);
    EXPECT_EQ(conversation->sortedMessages()[1]->text().toStdString(), expected.toStdString());
    EXPECT_EQ(readBack(conversation->id()).messages[1].second.toStdString(), expected.toStdString());
    EXPECT_FALSE(manager->isGenerating());
    EXPECT_TRUE(manager->streamingText().isEmpty());
    EXPECT_TRUE(manager->streamingMessageID().isNull());

    // A new send is accepted at once; in this conversation the long text is
    // part of every later prompt, so it fails the same way.
    QCoro::waitFor(manager->send("And now?", conversation, context()));
    ASSERT_EQ(conversation->messages().size(), 4);
    EXPECT_TRUE(conversation->sortedMessages()[3]->text().startsWith("Error: "));

    // Another conversation gets a normal reply.
    Conversation* other = newConversation();
    ReplyTrace otherTrace;
    ReplyRecorder otherRecorder(*manager, otherTrace);
    QCoro::waitFor(manager->send("Hello", other, context()));
    ASSERT_EQ(other->messages().size(), 2);
    EXPECT_FALSE(other->sortedMessages()[1]->text().startsWith("Error: "));
}

TEST_F(ModelManagerSendTest, ManagerGoneDuringAReplyLeavesTheSavedPlaceholderEmpty)
{
    std::unique_ptr<ModelManager> manager = loadedManager();
    Conversation* conversation = newConversation();
    context()->save();
    const QUuid id = conversation->id();
    QCoro::Task<> reply = manager->send("Write a long essay", conversation, context());
    ASSERT_TRUE(manager->isGenerating());
    manager.reset();
    // The reply's worker stops at its next token and nothing is written for it.
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    context()->save();

    const Stored stored = readBack(id);
    ASSERT_EQ(stored.messages.size(), 2u);
    EXPECT_EQ(stored.messages[0].second, "Write a long essay");
    EXPECT_EQ(stored.messages[1].first, MessageRole::Assistant);
    EXPECT_EQ(stored.messages[1].second, "");
    EXPECT_EQ(stored.title, "Write a long essay");
}

// Stop ends a reply the way the reply token limit does: the text streamed so far is written
// into the placeholder and saved, then the published state is reset. A reply stopped before
// its first token stays empty and is left out of later prompts.
TEST_F(ModelManagerSendTest, StopEndsTheReplyWithTheTextStreamedSoFar)
{
    std::unique_ptr<ModelManager> manager = loadedManager();
    // far more than the reply will reach: the stop, not the limit, ends it
    manager->replies().setReplyTokenLimit(3000);
    Conversation* conversation = newConversation();
    context()->save();
    using What = ReplyTrace::What;

    // Before its first token: the model's job has not even started when stop comes (a job queued
    // first holds the model's thread until then, however the threads are scheduled).
    ReplyTrace early;
    ReplyRecorder earlyRecorder(*manager, early);
    std::promise<void> stopAsked;
    std::future<void> held = manager->loader().container()->perform(
        [asked = stopAsked.get_future()](llm::LoadedModel&) mutable { asked.wait(); });
    QCoro::Task<> first = manager->send("Say nothing", conversation, context());
    ASSERT_TRUE(manager->isGenerating());
    manager->replies().stop();
    stopAsked.set_value();
    held.wait();
    QCoro::waitFor(first);
    EXPECT_FALSE(manager->isGenerating());
    EXPECT_TRUE(manager->streamingMessageID().isNull());
    EXPECT_TRUE(early.tokenTexts().empty());
    ASSERT_EQ(conversation->messages().size(), 2);
    EXPECT_EQ(conversation->sortedMessages()[1]->text(), "");
    EXPECT_EQ(readBack(conversation->id()).messages[1].second, "");
    EXPECT_TRUE(manager->replies().lastReplyStatistics().stopped);
    EXPECT_EQ(manager->replies().lastReplyStatistics().generatedTokens, 0u);

    // After its third token has been shown.
    ReplyTrace trace;
    ReplyRecorder recorder(*manager, trace);
    int shown = 0;
    const QMetaObject::Connection stopper =
        QObject::connect(manager.get(), &ModelManager::streamingTextChanged, manager.get(), [&] {
            if (!manager->streamingText().isEmpty() && ++shown == 3)
                manager->replies().stop();
        });
    QCoro::waitFor(manager->send("Tell me a very long story", conversation, context()));
    QObject::disconnect(stopper);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    const std::vector<QString> texts = trace.tokenTexts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_LT(texts.size(), 2000u) << "the reply ran on after the stop";
    ASSERT_EQ(conversation->messages().size(), 4);
    ChatMessage* reply = conversation->sortedMessages()[3];
    EXPECT_FALSE(reply->text().isEmpty());
    EXPECT_EQ(reply->text(), texts.back());
    EXPECT_EQ(readBack(conversation->id()).messages[3].second, texts.back());
    const ReplyStatistics statistics = manager->replies().lastReplyStatistics();
    EXPECT_TRUE(statistics.stopped);
    EXPECT_GE(statistics.generatedTokens, texts.size());
    // the completion, last of all, as at the token limit
    const std::vector<ReplyTrace::Event>& events = trace.events;
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3].what, What::Id);
    EXPECT_TRUE(events[events.size() - 3].id.isNull());
    EXPECT_EQ(events[events.size() - 2].what, What::Text);
    EXPECT_EQ(events[events.size() - 2].text, "");
    EXPECT_EQ(events[events.size() - 1].what, What::Generating);
    EXPECT_FALSE(events[events.size() - 1].generating);

    // The session goes on; the empty reply is not part of the prompt.
    const QString prompt = PromptBuilder::build(conversation, QStringLiteral("Next"));
    EXPECT_EQ(prompt.count(QStringLiteral("<|start_header_id|>assistant<|end_header_id|>")), 2);
    EXPECT_TRUE(prompt.contains(QStringLiteral("<|start_header_id|>assistant<|end_header_id|>\n\n") + reply->text()));
    manager->replies().setReplyTokenLimit(20);
    QCoro::waitFor(manager->send("Next", conversation, context()));
    ASSERT_EQ(conversation->messages().size(), 6);
    EXPECT_FALSE(manager->replies().lastReplyStatistics().stopped);
    EXPECT_FALSE(conversation->sortedMessages()[5]->text().startsWith("Error: "));
    // stop while idle does nothing
    manager->replies().stop();
    EXPECT_FALSE(manager->isGenerating());
}

// Regenerate streams a new reply into the newest reply, from the prompt it was first asked
// with, through the same steps as send; every other message stays as it was.
TEST_F(ModelManagerSendTest, RegenerateReplacesOnlyTheNewestReply)
{
    std::unique_ptr<ModelManager> manager = loadedManager();
    manager->replies().setReplyTokenLimit(30);
    Conversation* conversation = newConversation();
    context()->save();

    // Refused without a model and when the newest message is not a reply: nothing changes.
    addMessage(conversation, MessageRole::User, "Only a question", 0);
    context()->save();
    {
        ModelManager unloaded;
        QCoro::waitFor(unloaded.regenerate(conversation, context()));
        EXPECT_FALSE(unloaded.isGenerating());
    }
    QCoro::waitFor(manager->regenerate(conversation, context()));
    EXPECT_FALSE(manager->isGenerating());
    ASSERT_EQ(conversation->messages().size(), 1);

    QCoro::waitFor(manager->send("First question", conversation, context()));
    QCoro::waitFor(manager->send("Second question", conversation, context()));
    const ReplyStatistics asked = manager->replies().lastReplyStatistics();
    QList<ChatMessage*> before = conversation->sortedMessages();
    ASSERT_EQ(before.size(), 5);
    std::vector<QString> texts;
    for (const ChatMessage* message : before)
        texts.push_back(message->text());
    const QUuid newest = before[4]->id();
    const QDateTime newestTime = before[4]->timestamp();
    const QString title = conversation->title();

    ReplyTrace trace;
    ReplyRecorder recorder(*manager, trace);
    QCoro::Task<> again = manager->regenerate(conversation, context());
    ASSERT_TRUE(manager->isGenerating());
    EXPECT_EQ(manager->streamingMessageID(), newest);
    EXPECT_EQ(before[4]->text(), "");
    EXPECT_EQ(readBack(conversation->id()).messages[4].second, "") << "the cleared text is saved at once";
    // one reply at a time: neither a second regenerate nor a send is taken
    QCoro::waitFor(manager->regenerate(conversation, context()));
    QCoro::waitFor(manager->send("Third question", conversation, context()));
    QCoro::waitFor(again);

    const QList<ChatMessage*> after = conversation->sortedMessages();
    ASSERT_EQ(after.size(), 5);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(after[i]->text(), texts[std::size_t(i)]) << i;
    EXPECT_EQ(after[4]->id(), newest);
    EXPECT_EQ(after[4]->timestamp(), newestTime);
    EXPECT_EQ(after[4]->text(), trace.lastStreamed());
    EXPECT_FALSE(after[4]->text().isEmpty());
    EXPECT_EQ(conversation->title(), title);
    EXPECT_EQ(readBack(conversation->id()).messages[4].second, after[4]->text());
    EXPECT_FALSE(manager->isGenerating());
    EXPECT_TRUE(manager->streamingMessageID().isNull());
    // the same prompt as when the reply was first asked, all of it already read but its last token
    const ReplyStatistics regenerated = manager->replies().lastReplyStatistics();
    EXPECT_EQ(regenerated.promptTokens, asked.promptTokens);
    EXPECT_EQ(regenerated.reusedTokens, asked.promptTokens - 1);
}

// A loopback hub serving the tiny model as the app's repository: with consent
// recorded, loadModel downloads it into the cache and reaches ready; a send
// stores a reply equal to the last streamed text.
class ModelManagerEndToEndTest : public ModelManagerSendTest {
protected:
    void SetUp() override
    {
        ModelManagerSendTest::SetUp();
        QSettings().remove(ModelManager::consentDefaultsKey);
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
        qunsetenv("ONDREL_MODEL_REPO");  // the default repository
        m_hub = std::make_unique<hubtest::LoopbackHub>(ModelManager::defaultRepositoryID.toStdString(),
                                                       tinyModel.toStdString());
        qputenv("ONDREL_HUB_ENDPOINT", QByteArray::fromStdString(m_hub->endpoint()));
    }
    void TearDown() override
    {
        qunsetenv("ONDREL_HUB_ENDPOINT");
        QSettings().remove(ModelManager::consentDefaultsKey);
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
    }
    std::unique_ptr<hubtest::LoopbackHub> m_hub;
};

TEST_F(ModelManagerEndToEndTest, DownloadLoadAndReplyThroughTheHub)
{
    ModelManager manager;
    manager.recordConsent();
    std::vector<LoadState> states;
    QObject::connect(&manager, &ModelManager::loadStateChanged, &manager,
                     [&] { states.push_back(manager.loadState()); });
    QCoro::waitFor(manager.start());
    ASSERT_EQ(manager.loadState(), LoadState::ready());
    ASSERT_TRUE(manager.isModelLoaded());

    // "Preparing...", byte-counted download reports, then ready.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front().label(), "Preparing...");
    const LoadState lastReport = states[states.size() - 2];
    EXPECT_EQ(lastReport.kind(), LoadState::Kind::Loading);
    EXPECT_DOUBLE_EQ(lastReport.progress(), 1.0);
    // The repository is a few hundred kilobytes: whole megabytes round to 0,
    // but a total above zero still selects the numbers.
    EXPECT_EQ(lastReport.label(), "Downloading: 0 / 0 MB");
    for (const char* file : {"config.json", "tokenizer.json", "model.safetensors", "generation_config.json"})
        EXPECT_TRUE(QFileInfo::exists(manager.modelDirectory() + "/" + file)) << file;
    const int fileRequests = m_hub->fileRequests();
    EXPECT_GT(fileRequests, 0);

    // A report arriving after the attempt ended leaves ready alone, and so does
    // a later loadModel.
    const LoadProgressReporter late = manager.loader().progressReporter();
    std::thread([&] { late(1'000'000, 2'000'000, 0.5); }).join();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    const std::size_t assignments = states.size();
    QCoro::waitFor(manager.loadModel());
    EXPECT_EQ(manager.loadState(), LoadState::ready());
    EXPECT_EQ(states.size(), assignments);
    EXPECT_EQ(m_hub->fileRequests(), fileRequests);

    Conversation* conversation = newConversation();
    context()->save();
    ReplyTrace trace;
    ReplyRecorder recorder(manager, trace);
    QCoro::waitFor(manager.send("What can you do?", conversation, context()));
    ASSERT_FALSE(manager.isGenerating());
    ASSERT_EQ(conversation->messages().size(), 2);
    const QString lastStreamed = trace.lastStreamed();
    EXPECT_EQ(conversation->sortedMessages()[1]->text(), lastStreamed);
    const Stored stored = readBack(conversation->id());
    ASSERT_EQ(stored.messages.size(), 2u);
    EXPECT_EQ(stored.title, "What can you do?");
    EXPECT_EQ(stored.messages[0], std::make_pair(MessageRole::User, QStringLiteral("What can you do?")));
    EXPECT_EQ(stored.messages[1], std::make_pair(MessageRole::Assistant, lastStreamed));
}
