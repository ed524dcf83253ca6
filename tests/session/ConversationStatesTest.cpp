// What the model has read of a conversation, kept between replies: in memory within a
// budget, and in files that survive a restart and are never trusted when damaged, cut
// short, another model's or out of date. Runs the real runtime on the tiny test model.
#include "SessionTestSupport.h"
#include "StoreFixture.h"

#include "llm/model/InferenceState.h"
#include "llm/model/LlamaModel.h"
#include "session/ConversationStateCache.h"
#include "session/ConversationStateFiles.h"
#include "session/ConversationStates.h"
#include "session/ModelManager.h"
#include "session/PromptBuilder.h"
#include "session/ReplyGenerator.h"

#include "llm/generation/ModelContainer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

const QString tinyModel = QStringLiteral(ONDREL_SESSION_TEST_MODEL);

llm::LlamaModel& model()
{
    static auto loaded = llm::LlamaModel::load(tinyModel.toStdString(), 1);
    return *loaded;
}

std::vector<int32_t> tokens(std::size_t count, int32_t salt = 0)
{
    std::vector<int32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i)
        ids[i] = int32_t((i * 37 + 11 + salt * 101) % 500);
    return ids;
}

std::unique_ptr<llm::InferenceState> stateOf(const std::vector<int32_t>& ids)
{
    auto state = model().newState();
    model().forward(*state, ids);
    return state;
}

std::vector<float> logitsAfter(llm::InferenceState& state, const std::vector<int32_t>& more)
{
    const auto logits = model().forward(state, more);
    return {logits.begin(), logits.end()};
}

}  // namespace

TEST(ConversationStateCache, KeepsTheMostRecentlyUsedWithinItsBudget)
{
    const std::size_t oneBlock = stateOf(tokens(10))->kvCacheBytes();
    ConversationStateCache cache(3 * oneBlock);
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
    cache.put(a, stateOf(tokens(300)));  // two blocks
    cache.put(b, stateOf(tokens(10)));
    EXPECT_EQ(cache.bytes(), 3 * oneBlock);
    // a reply in a: taken out while it runs, then the most recent
    auto taken = cache.take(a);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->position(), 300u);
    EXPECT_FALSE(cache.contains(a));
    cache.put(a, std::move(taken));
    // c does not fit beside both: b, the least recently used, goes
    cache.put(c, stateOf(tokens(20)));
    EXPECT_TRUE(cache.contains(a));
    EXPECT_FALSE(cache.contains(b));
    EXPECT_TRUE(cache.contains(c));
    EXPECT_EQ(cache.take(b), nullptr);
    // a state larger than the whole budget is not kept
    cache.put(b, stateOf(tokens(800)));
    EXPECT_FALSE(cache.contains(b));
    EXPECT_TRUE(cache.contains(a));
}

TEST(ConversationStateCache, AConversationForgottenDuringItsReplyDoesNotGetItsStateBack)
{
    ConversationStateCache cache(std::size_t(1) << 30);
    const QUuid id = QUuid::createUuid();
    cache.put(id, stateOf(tokens(10)));
    auto taken = cache.take(id);
    cache.forget(id);
    cache.put(id, std::move(taken));
    EXPECT_FALSE(cache.contains(id));
    EXPECT_EQ(cache.bytes(), 0u);
    // a later reply of a conversation with the same id keeps its state again
    cache.take(id);
    cache.put(id, stateOf(tokens(10)));
    EXPECT_TRUE(cache.contains(id));
}

TEST(ConversationStateCache, BudgetFollowsTheComputersMemory)
{
    constexpr std::size_t GiB = std::size_t(1) << 30;
    struct Case {
        std::size_t memory, budget;
    };
    for (const Case c : {Case{32 * GiB, GiB}, Case{8 * GiB, GiB}, Case{4 * GiB, GiB / 2}, Case{2 * GiB, GiB / 4}})
        EXPECT_EQ(ConversationStateCache::budgetForMemory(c.memory), c.budget) << c.memory;
}

class ConversationStateFilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    ConversationStateFiles files(qint64 budget = qint64(1) << 30) const
    {
        return ConversationStateFiles(m_folder.path(), budget, ConversationStateFiles::modelIdentity(tinyModel));
    }

    QTemporaryDir m_folder;
};

TEST_F(ConversationStateFilesTest, AStateReadBackContinuesExactlyAsTheOneWritten)
{
    const QUuid id = QUuid::createUuid();
    // a prompt ending inside a block, then a generated token, which is not written
    const auto prompt = tokens(300);
    auto original = stateOf(prompt);
    model().forwardOne(*original, 5);
    ASSERT_TRUE(files().write(id, *original, 290));

    auto next = prompt;
    next.resize(290);
    const auto more = tokens(30, 1);
    next.insert(next.end(), more.begin(), more.end());
    auto readBack = model().newState();
    ASSERT_EQ(files().read(id, *readBack, next), 290u);
    EXPECT_EQ(readBack->reusablePositions(), 290u);

    original->truncate(290);
    const auto expected = logitsAfter(*original, more);
    const auto got = logitsAfter(*readBack, more);
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    EXPECT_TRUE(QFileInfo::exists(files().path(id))) << "a file that was used stays";
}

// Ways a file can be unusable: each is ignored and removed, and the state stays empty.
struct Damage {
    const char* name;
    std::function<void(const QString& path)> damage;
    bool otherModel = false;  // read by a model with other files
    bool conversationChanged = false;  // the new input does not start with the file's tokens
};

void PrintTo(const Damage& d, std::ostream* os)
{
    *os << d.name;
}

void flipByte(const QString& path, qint64 at)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const qint64 offset = at >= 0 ? at : file.size() + at;
    file.seek(offset);
    char byte = file.read(1).at(0);
    byte ^= 0x10;
    file.seek(offset);
    file.write(&byte, 1);
}

void cutTo(const QString& path, qint64 bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.resize(bytes >= 0 ? bytes : file.size() + bytes));
}

class DamagedStateFile : public ConversationStateFilesTest, public ::testing::WithParamInterface<Damage> { };

TEST_P(DamagedStateFile, IsIgnoredAndRemoved)
{
    const QUuid id = QUuid::createUuid();
    const auto prompt = tokens(300);
    ASSERT_TRUE(files().write(id, *stateOf(prompt), 300));
    const QString path = files().path(id);
    GetParam().damage(path);

    auto input = prompt;
    input.push_back(7);
    if (GetParam().conversationChanged)
        input[120] = (input[120] + 1) % 500;
    QTemporaryDir otherModel;
    if (GetParam().otherModel) {
        // the same files, but one weight file is no longer the one the state was made with
        for (const QFileInfo& file : QDir(tinyModel).entryInfoList(QDir::Files))
            QFile::copy(file.filePath(), otherModel.filePath(file.fileName()));
    }
    ConversationStateFiles reader(m_folder.path(), qint64(1) << 30,
                                  ConversationStateFiles::modelIdentity(GetParam().otherModel ? otherModel.path()
                                                                                              : tinyModel));
    auto state = model().newState();
    EXPECT_EQ(reader.read(id, *state, input), 0u);
    EXPECT_EQ(state->position(), 0u);
    EXPECT_FALSE(QFileInfo::exists(path));
    // the state is as good as new
    auto fresh = model().newState();
    const auto expected = logitsAfter(*fresh, input);
    const auto got = logitsAfter(*state, input);
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStateFile,
    ::testing::Values(Damage{"FlippedKeyOrValueByte", [](const QString& p) { flipByte(p, -5000); }},
                      Damage{"FlippedTokenByte", [](const QString& p) { flipByte(p, 64 + 4 * 299); }},
                      Damage{"FlippedDigestByte", [](const QString& p) { flipByte(p, -1); }},
                      Damage{"FlippedMagic", [](const QString& p) { flipByte(p, 0); }},
                      Damage{"OtherVersion", [](const QString& p) { flipByte(p, 8); }},
                      Damage{"TokenCountChanged", [](const QString& p) { flipByte(p, 48); }},
                      Damage{"CutShort", [](const QString& p) { cutTo(p, -1000); }},
                      Damage{"CutInsideTheHeader", [](const QString& p) { cutTo(p, 20); }},
                      Damage{"Empty", [](const QString& p) { cutTo(p, 0); }},
                      Damage{"LongerThanWritten",
                             [](const QString& p) {
                                 QFile f(p);
                                 ASSERT_TRUE(f.open(QIODevice::Append));
                                 f.write("more");
                             }},
                      Damage{"AnotherModelsFile", [](const QString&) {}, true},
                      Damage{"ConversationChangedSince", [](const QString&) {}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConversationStateFilesTest, KeepsTheMostRecentlyUsedFilesWithinItsBudget)
{
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
    const auto prompt = tokens(100);
    auto state = stateOf(prompt);
    ASSERT_TRUE(files().write(a, *state, 100));
    const qint64 oneFile = QFileInfo(files().path(a)).size();
    const ConversationStateFiles limited = files(2 * oneFile + oneFile / 2);
    ConversationStateFiles store = limited;
    QThread::msleep(20);  // distinct modification times
    ASSERT_TRUE(store.write(b, *state, 100));
    QThread::msleep(20);
    auto scratch = model().newState();
    ASSERT_EQ(store.read(a, *scratch, prompt), 100u);  // a is used again: b is now the oldest
    QThread::msleep(20);
    ASSERT_TRUE(store.write(c, *state, 100));
    EXPECT_TRUE(QFileInfo::exists(store.path(a)));
    EXPECT_FALSE(QFileInfo::exists(store.path(b)));
    EXPECT_TRUE(QFileInfo::exists(store.path(c)));
    // a budget of 0 writes and reads nothing
    ConversationStateFiles off = files(0);
    EXPECT_FALSE(off.enabled());
    EXPECT_FALSE(off.write(b, *state, 100));
    EXPECT_EQ(off.read(a, *scratch, prompt), 0u);
}

TEST_F(ConversationStateFilesTest, AFailedWriteIsQuietAndLeavesNothing)
{
    // the cache directory cannot be made: a file stands in its place
    QFile blocker(m_folder.filePath(QStringLiteral("blocked")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ConversationStateFiles blocked(blocker.fileName() + QStringLiteral("/conversations"), qint64(1) << 30,
                                   ConversationStateFiles::modelIdentity(tinyModel));
    EXPECT_FALSE(blocked.write(QUuid::createUuid(), *stateOf(tokens(50)), 50));
    EXPECT_EQ(QDir(m_folder.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).size(), 1);
}

// Replies through the manager: the next reply of a conversation reads only what is new,
// and after a restart the first reply reads the conversation's file instead.
class ConversationReuseTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        ASSERT_TRUE(m_cache.isValid());
        m_tokens = llm::loadModelContainer(tinyModel.toStdString(), 1);
    }

    std::unique_ptr<ModelManager> startedManager()
    {
        auto manager = std::make_unique<ModelManager>();
        manager->replies().setConversationStates(
            std::make_shared<ConversationStates>(std::size_t(1) << 30, m_cache.path(), qint64(1) << 30));
        manager->replies().setReplyTokenLimit(15);
        manager->setLocalModelDirectory(tinyModel);
        QCoro::waitFor(manager->loadModel());
        EXPECT_EQ(manager->loadState(), LoadState::ready());
        return manager;
    }

    ReplyStatistics send(ModelManager& manager, Conversation* conversation, const QString& text)
    {
        QCoro::waitFor(manager.send(text, conversation, context()));
        return manager.replies().lastReplyStatistics();
    }

    // The tokens of the prompt the conversation's latest reply was written for.
    std::vector<int32_t> latestInput(Conversation* conversation)
    {
        QList<ChatMessage*> messages = conversation->sortedMessages();
        messages.removeLast();
        const std::string prompt = PromptBuilder::build(PromptBuilder::systemPrompt, QString(), messages).toStdString();
        return m_tokens->perform([&](llm::LoadedModel& model) { return model.prepareInput(prompt); }).get();
    }

    static std::size_t shared(const std::vector<int32_t>& a, const std::vector<int32_t>& b)
    {
        return std::size_t(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    }

    QString fileOf(Conversation* conversation) const
    {
        return ConversationStateFiles(m_cache.path(), 0, {}).path(conversation->id());
    }

    QTemporaryDir m_cache;
    std::shared_ptr<llm::ModelContainer> m_tokens;
};

TEST_F(ConversationReuseTest, NextReplyReadsOnlyWhatIsNewAndARestartReadsTheFile)
{
    Conversation* conversation = newConversation();
    std::vector<int32_t> inputs[4];
    {
        auto manager = startedManager();
        const ReplyStatistics first = send(*manager, conversation, QStringLiteral("Hello there, how are you?"));
        inputs[0] = latestInput(conversation);
        EXPECT_EQ(first.promptTokens, inputs[0].size());
        EXPECT_EQ(first.reusedTokens, 0u);

        const ReplyStatistics second = send(*manager, conversation, QStringLiteral("Tell me about rivers."));
        inputs[1] = latestInput(conversation);
        EXPECT_EQ(second.promptTokens, inputs[1].size());
        EXPECT_EQ(second.reusedTokens, shared(inputs[0], inputs[1]));
        // the shared part ends where the first reply's text begins: all of the first input
        // but the template's closing of its user turn (a few words, several tokens each in
        // the tiny model's vocabulary)
        EXPECT_LE(inputs[0].size() - second.reusedTokens, 20u);
        manager->replies().finishPendingWork();
        EXPECT_TRUE(QFileInfo::exists(fileOf(conversation)));
    }
    // a new process: nothing in memory, the file is read
    auto manager = startedManager();
    const ReplyStatistics third = send(*manager, conversation, QStringLiteral("And lakes?"));
    inputs[2] = latestInput(conversation);
    EXPECT_EQ(third.reusedTokens, shared(inputs[1], inputs[2]));
    EXPECT_GT(third.reusedTokens, 0u);
    const ReplyStatistics fourth = send(*manager, conversation, QStringLiteral("Thanks."));
    inputs[3] = latestInput(conversation);
    EXPECT_EQ(fourth.reusedTokens, shared(inputs[2], inputs[3]));
    manager->replies().finishPendingWork();

    // deleting the conversation drops its state and its file
    manager->replies().forgetConversation(conversation->id());
    EXPECT_FALSE(QFileInfo::exists(fileOf(conversation)));
    EXPECT_FALSE(manager->replies().conversationStates()->memory().contains(conversation->id()));
}

TEST_F(ConversationReuseTest, ADamagedFileCostsOnlyTheReuse)
{
    Conversation* conversation = newConversation();
    {
        auto manager = startedManager();
        send(*manager, conversation, QStringLiteral("Hello there"));
        send(*manager, conversation, QStringLiteral("Second question"));
        manager->replies().finishPendingWork();
    }
    ASSERT_TRUE(QFileInfo::exists(fileOf(conversation)));
    flipByte(fileOf(conversation), -3000);

    auto manager = startedManager();
    const qsizetype before = conversation->messages().size();
    const ReplyStatistics statistics = send(*manager, conversation, QStringLiteral("Third question"));
    EXPECT_EQ(statistics.reusedTokens, 0u);
    ASSERT_EQ(conversation->messages().size(), before + 2);
    EXPECT_FALSE(conversation->messages().constLast()->text().startsWith(QStringLiteral("Error: ")));
    // written again, whole, after the reply
    manager->replies().finishPendingWork();
    EXPECT_TRUE(QFileInfo::exists(fileOf(conversation)));
}

// A reply stopped in the middle leaves what the model had read in a consistent state: the
// next reply reads on from all of the stopped reply's prompt, as after a reply that ended by
// itself (that the reply itself is then the one a fresh state gives is the runtime's tests'
// part).
TEST_F(ConversationReuseTest, AStoppedReplyLeavesWhatWasReadForTheNextOne)
{
    Conversation* conversation = newConversation();
    auto manager = startedManager();
    send(*manager, conversation, QStringLiteral("Hello there, how are you?"));

    manager->replies().setReplyTokenLimit(3000);
    int shown = 0;
    const QMetaObject::Connection stopper =
        QObject::connect(manager.get(), &ModelManager::streamingTextChanged, manager.get(), [&] {
            if (!manager->streamingText().isEmpty() && ++shown == 5)
                manager->replies().stop();
        });
    const ReplyStatistics stopped = send(*manager, conversation, QStringLiteral("Tell me about rivers."));
    QObject::disconnect(stopper);
    ASSERT_TRUE(stopped.stopped);
    ASSERT_FALSE(conversation->messages().constLast()->text().isEmpty());
    const std::vector<int32_t> stoppedInput = latestInput(conversation);
    EXPECT_EQ(stopped.promptTokens, stoppedInput.size());

    manager->replies().setReplyTokenLimit(15);
    const ReplyStatistics next = send(*manager, conversation, QStringLiteral("And lakes?"));
    const std::vector<int32_t> nextInput = latestInput(conversation);
    EXPECT_FALSE(next.stopped);
    EXPECT_EQ(next.promptTokens, nextInput.size());
    EXPECT_EQ(next.reusedTokens, shared(stoppedInput, nextInput));
    EXPECT_GT(next.reusedTokens, stoppedInput.size() - 20);
    EXPECT_FALSE(conversation->messages().constLast()->text().startsWith(QStringLiteral("Error: ")));
}
