// Reading a conversation's prompt while its next message is typed, on the real runtime with
// the tiny generated model and real PDFs read through Poppler.
#include "SessionTestSupport.h"
#include "StoreFixture.h"
#include "TestPdfWriter.h"

#include "documents/DocumentImporter.h"
#include "llm/generation/ModelContainer.h"
#include "session/ConversationStates.h"
#include "session/DocumentContext.h"
#include "session/ModelLoader.h"
#include "session/ModelManager.h"
#include "session/PromptBuilder.h"
#include "session/ReplyGenerator.h"
#include "session/TypingReadAhead.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

const QString tinyModel = QStringLiteral(ONDREL_SESSION_TEST_MODEL);

const QString question = QStringLiteral("What do the river notes say about the spring floods?");

class TypingReadAheadTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // two documents of two short pages each (the tiny model's vocabulary takes several
        // tokens a word, and its context is 4,096 tokens)
        for (int d = 0; d < 2; ++d) {
            std::vector<QStringList> pages;
            for (int p = 0; p < 2; ++p) {
                QStringList lines;
                for (int l = 0; l < 4; ++l)
                    lines.append(QStringLiteral("Notes %1 page %2 line %3: the river rose in spring and the mill "
                                                "stood still while floods covered the lower fields.")
                                     .arg(d)
                                     .arg(p)
                                     .arg(l));
                pages.push_back(lines);
            }
            const QString path = dirPath() + QStringLiteral("/notes-%1.pdf").arg(d);
            ASSERT_TRUE(writeTestPdf(path, pages));
            m_pdfs.append(path);
        }
    }

    // A conversation with both documents attached and one earlier exchange.
    Conversation* documentConversation()
    {
        Conversation* conversation = newConversation();
        addMessage(conversation, MessageRole::User, QStringLiteral("Hello, what are these files?"), 0);
        addMessage(conversation, MessageRole::Assistant, QStringLiteral("Two sets of notes about a river."), 1);
        context()->save();
        DocumentImporter importer;
        for (const QString& pdf : m_pdfs) {
            QCoro::Task<> importing = importer.importPDF(QUrl::fromLocalFile(pdf), conversation, context());
            QCoro::waitFor(importing);
        }
        EXPECT_EQ(conversation->documents().size(), 2);
        return conversation;
    }

    // A manager on the tiny model with greedy replies and states kept in memory.
    std::unique_ptr<ModelManager> startedManager(bool readAhead)
    {
        auto manager = std::make_unique<ModelManager>();
        manager->replies().setConversationStates(
            std::make_shared<ConversationStates>(std::size_t(1) << 30, QString(), 0));
        manager->replies().setReplyTokenLimit(40);
        manager->replies().setSampling(0.0f, 1);
        manager->readAhead().setEnabled(readAhead);
        manager->readAhead().setPauseMilliseconds(30);
        manager->readAhead().setOnBatteryCheck([] { return false; });
        manager->setLocalModelDirectory(tinyModel);
        QCoro::waitFor(manager->loadModel());
        EXPECT_EQ(manager->loadState(), LoadState::ready());
        return manager;
    }

    // Types `text` into the conversation's field and waits until the read of its pause ends.
    static ReadAheadStatistics typeAndPause(ModelManager& manager, Conversation* conversation, const QString& text)
    {
        int ended = 0;
        const QMetaObject::Connection counting =
            QObject::connect(&manager.readAhead(), &TypingReadAhead::readEnded, [&ended] { ++ended; });
        manager.typedTextChanged(conversation, text);
        EXPECT_TRUE(processEventsUntil([&] { return ended > 0 && !manager.readAhead().isReading(); }));
        QObject::disconnect(counting);
        return manager.readAhead().lastRead();
    }

    struct Reply {
        QString prompt;
        QString text;
        ReplyStatistics statistics;
    };

    Reply send(ModelManager& manager, Conversation* conversation)
    {
        QCoro::Task<> sending = manager.send(question, conversation, context());
        QCoro::waitFor(sending);
        QList<ChatMessage*> messages = conversation->sortedMessages();
        const QString text = messages.takeLast()->text();
        QString passages = DocumentContext::build(question, conversation);
        return {PromptBuilder::build(PromptBuilder::systemPrompt, passages, messages), text,
                manager.replies().lastReplyStatistics()};
    }

    // Keeps the model's thread busy for `milliseconds`: jobs queued meanwhile wait.
    static std::future<void> holdModel(ModelManager& manager, int milliseconds)
    {
        return manager.loader().container()->perform([milliseconds](llm::LoadedModel&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        });
    }

    QStringList m_pdfs;
};

// The reply after reading ahead is the one a plain send gives, token for token and from the
// same prompt bytes; only less of its prompt is read after Return.
TEST_F(TypingReadAheadTest, AReplyAfterReadingAheadIsThatOfAPlainSend)
{
    Conversation* plainConversation = documentConversation();
    auto plainManager = startedManager(false);
    // a pause with reading ahead off reads nothing
    plainManager->typedTextChanged(plainConversation, question);
    processEventsUntil([] { return false; }, 200);
    EXPECT_FALSE(plainManager->readAhead().isReading());
    const Reply plain = send(*plainManager, plainConversation);
    ASSERT_FALSE(plain.text.isEmpty());
    ASSERT_FALSE(plain.text.startsWith(QStringLiteral("Error: ")));
    plainManager.reset();

    Conversation* conversation = documentConversation();
    auto manager = startedManager(true);
    // the text grows with pauses; each pause reads up to where the typed text begins, the
    // passages chosen for what is typed so far
    const ReadAheadStatistics early = typeAndPause(*manager, conversation, QStringLiteral("What"));
    EXPECT_FALSE(early.stopped);
    EXPECT_GT(early.aheadTokens, 100u);
    EXPECT_EQ(early.keptTokens + early.readTokens, early.aheadTokens);
    const ReadAheadStatistics last = typeAndPause(*manager, conversation, question);
    EXPECT_FALSE(last.stopped);
    EXPECT_EQ(last.keptTokens + last.readTokens, last.aheadTokens);
    EXPECT_LT(last.readTokens, last.aheadTokens) << "what the earlier pause read is kept where it still applies";

    const Reply ahead = send(*manager, conversation);
    EXPECT_EQ(ahead.prompt, plain.prompt);
    EXPECT_EQ(ahead.text, plain.text);
    EXPECT_EQ(ahead.statistics.promptTokens, plain.statistics.promptTokens);
    EXPECT_EQ(ahead.statistics.generatedTokens, plain.statistics.generatedTokens);
    EXPECT_EQ(plain.statistics.reusedTokens, 0u);
    EXPECT_GE(ahead.statistics.reusedTokens, last.aheadTokens);
    // after Return only the question and the template's close of its turn remain
    EXPECT_LT(ahead.statistics.promptTokens - ahead.statistics.reusedTokens, 100u);
}

// A key pressed while a read waits or runs cancels it; the pause after it starts the next
// read only once the cancelled one has ended. A reply starting, or any other job for the model,
// cancels a read the same way.
TEST_F(TypingReadAheadTest, AKeyPressOrAReplyCancelsTheReadAndReadsNeverOverlap)
{
    Conversation* conversation = documentConversation();
    auto manager = startedManager(true);
    TypingReadAhead& readAhead = manager->readAhead();
    std::vector<bool> readingAtStart;
    QObject::connect(&readAhead, &TypingReadAhead::readStarted, [&] { readingAtStart.push_back(true); });
    std::vector<ReadAheadStatistics> ended;
    QObject::connect(&readAhead, &TypingReadAhead::readEnded, [&] { ended.push_back(readAhead.lastRead()); });

    std::future<void> held = holdModel(*manager, 600);
    manager->typedTextChanged(conversation, QStringLiteral("What do"));
    ASSERT_TRUE(processEventsUntil([&] { return readingAtStart.size() == 1; }));
    manager->typedTextChanged(conversation, QStringLiteral("What do the"));
    // the pause comes while the first read still waits behind the held model
    processEventsUntil([] { return false; }, 150);
    EXPECT_EQ(readingAtStart.size(), 1u) << "a second read began before the first ended";
    ASSERT_TRUE(processEventsUntil([&] { return ended.size() == 2; }));
    held.wait();
    EXPECT_TRUE(ended[0].stopped);
    EXPECT_EQ(ended[0].readTokens, 0u);
    EXPECT_FALSE(ended[1].stopped);
    EXPECT_EQ(ended[1].readTokens, ended[1].aheadTokens);
    EXPECT_EQ(readingAtStart.size(), 2u);

    // a reply starting cancels the read queued behind the held model, and is itself whole
    held = holdModel(*manager, 400);
    manager->typedTextChanged(conversation, QStringLiteral("Something else entirely"));
    ASSERT_TRUE(processEventsUntil([&] { return readingAtStart.size() == 3; }));
    const Reply reply = send(*manager, conversation);
    held.wait();
    ASSERT_TRUE(processEventsUntil([&] { return ended.size() == 3; }));
    EXPECT_TRUE(ended[2].stopped);
    EXPECT_EQ(ended[2].readTokens, 0u);
    EXPECT_FALSE(reply.text.isEmpty());
    EXPECT_FALSE(reply.statistics.stopped);

    // so does any other job queued for the model (a reply of the local server, say)
    held = holdModel(*manager, 400);
    manager->typedTextChanged(conversation, QStringLiteral("Yet another question"));
    ASSERT_TRUE(processEventsUntil([&] { return readingAtStart.size() == 4; }));
    std::future<int> other = manager->loader().container()->perform([](llm::LoadedModel&) { return 1; });
    ASSERT_TRUE(processEventsUntil([&] { return ended.size() == 4; }));
    EXPECT_EQ(other.get(), 1);
    EXPECT_TRUE(ended[3].stopped);
    EXPECT_EQ(ended[3].readTokens, 0u);
}

// On battery power nothing is read unless the user allows it; blank text reads nothing.
TEST_F(TypingReadAheadTest, NothingIsReadOnBatteryUnlessAllowedNorForBlankText)
{
    Conversation* conversation = documentConversation();
    auto manager = startedManager(true);
    TypingReadAhead& readAhead = manager->readAhead();
    int started = 0;
    QObject::connect(&readAhead, &TypingReadAhead::readStarted, [&] { ++started; });

    struct Case {
        bool onBattery, allowed;
        QString text;
        bool reads;
    };
    const Case cases[] = {
        {true, false, question, false},
        {true, true, question, true},
        {false, false, question, true},
        {false, false, QStringLiteral("  \n "), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onBattery ? (c.allowed ? "battery, allowed" : "battery") : "mains");
        readAhead.setOnBatteryCheck([onBattery = c.onBattery] { return onBattery; });
        readAhead.setReadsOnBattery(c.allowed);
        const int before = started;
        manager->typedTextChanged(conversation, c.text);
        processEventsUntil([&] { return started > before && !readAhead.isReading(); }, 500);
        EXPECT_EQ(started > before, c.reads);
        manager->typedTextChanged(conversation, QString());
    }
}

}  // namespace
