/*
 * Exercises the record classes in memory, without a store: the initial state of new records, the
 * links between conversations, messages, documents and chunks, and the order of sortedMessages().
 * Links are set through an append call or through setConversation() and then read from both ends,
 * with signal spies counting the change notices. Records are owned by a QObject parent or a
 * unique_ptr, and ownership is separate from membership in a list.
 */
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(Records, ANewConversationIsEmptyWithNearlyEqualDatesInUtc)
{
    // The two clock readings enclose the construction, so the dates can be checked without a
    // tolerance: before <= created <= updated <= after.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    Conversation conversation(QStringLiteral("New Chat"));
    const QDateTime after = QDateTime::currentDateTimeUtc();

    EXPECT_FALSE(conversation.id().isNull());
    EXPECT_EQ(conversation.title(), QStringLiteral("New Chat"));
    EXPECT_TRUE(conversation.messages().isEmpty());
    EXPECT_TRUE(conversation.sortedMessages().isEmpty());
    EXPECT_TRUE(conversation.documents().isEmpty());
    EXPECT_EQ(conversation.createdAt().timeSpec(), Qt::UTC);
    EXPECT_LE(before, conversation.createdAt());
    EXPECT_LE(conversation.createdAt(), conversation.updatedAt());
    EXPECT_LE(conversation.updatedAt(), after);
    // An equal title does not give an equal id.
    EXPECT_NE(Conversation(QStringLiteral("New Chat")).id(), conversation.id());
}

TEST(Records, ChunkStoresItsVectorInTheEmbeddingByteForm)
{
    // -0.0 equals 0.0 as a number but has different bytes, so comparing the byte form also covers
    // the sign.
    const std::vector<double> vector{0.25, -0.0, 3.0};
    DocumentChunk chunk(QStringLiteral("passage"), 7, vector);
    EXPECT_EQ(chunk.embeddingData(), encodeEmbedding(vector));
    EXPECT_EQ(chunk.index(), 7);
    EXPECT_EQ(chunk.document(), nullptr);
}

TEST(Records, AppendingAMessageSetsItsConversationAndMovingItLeavesTheOldList)
{
    Conversation first(QStringLiteral("a"));
    Conversation second(QStringLiteral("b"));
    // Passing the conversation here does not put the message in its list; that takes
    // appendMessage(), which accounts for the single signal counted below.
    auto* message = new ChatMessage(MessageRole::User, QStringLiteral("hi"), QDateTime::currentDateTimeUtc(), &first);
    QSignalSpy firstChanged(&first, &Conversation::messagesChanged);
    QSignalSpy secondChanged(&second, &Conversation::messagesChanged);

    first.appendMessage(message);
    EXPECT_EQ(message->conversation(), &first);
    EXPECT_EQ(first.messages(), QList<ChatMessage*>{message});
    EXPECT_EQ(firstChanged.count(), 1);

    first.appendMessage(message);  // already there: no duplicate
    EXPECT_EQ(first.messages().size(), 1);

    // Setting the other end of the link moves the message: one signal from each conversation. The
    // first one's total of 2 is the append plus this move, so the repeated append sent none.
    message->setConversation(&second);
    EXPECT_TRUE(first.messages().isEmpty());
    EXPECT_EQ(second.messages(), QList<ChatMessage*>{message});
    EXPECT_EQ(firstChanged.count(), 2);
    EXPECT_EQ(secondChanged.count(), 1);

    // Null takes the message out of its conversation without putting it in another.
    message->setConversation(nullptr);
    EXPECT_TRUE(second.messages().isEmpty());
}

TEST(Records, SettingADocumentsConversationPlacesItInTheListAtOnce)
{
    Conversation conversation(QStringLiteral("c"));
    QSignalSpy changed(&conversation, &Conversation::documentsChanged);
    // Held by a unique_ptr so that the test can choose when the record is destroyed.
    auto document = std::make_unique<MarlixDocument>(QStringLiteral("a.pdf"), 3);
    document->setConversation(&conversation);
    EXPECT_EQ(conversation.documents(), QList<MarlixDocument*>{document.get()});
    EXPECT_EQ(changed.count(), 1);

    auto chunk = std::make_unique<DocumentChunk>(QStringLiteral("t"), 0, std::vector<double>{1.0});
    document->appendChunk(chunk.get());
    EXPECT_EQ(chunk->document(), document.get());
    EXPECT_EQ(document->chunks(), QList<DocumentChunk*>{chunk.get()});

    // Destroying a record unlinks it from the other side.
    chunk.reset();
    EXPECT_TRUE(document->chunks().isEmpty());
    document.reset();
    EXPECT_TRUE(conversation.documents().isEmpty());
}

TEST(Records, SameFileAttachedTwiceGivesTwoDocuments)
{
    Conversation conversation(QStringLiteral("c"));
    auto* a = new MarlixDocument(QStringLiteral("same.pdf"), 1, &conversation);
    auto* b = new MarlixDocument(QStringLiteral("same.pdf"), 1, &conversation);
    a->setConversation(&conversation);
    b->setConversation(&conversation);
    // Documents are listed in the order they were attached, and equal file names are not merged.
    EXPECT_EQ(conversation.documents(), (QList<MarlixDocument*>{a, b}));
    EXPECT_NE(a->id(), b->id());
}

TEST(Records, SortedMessagesIsAStableSortByTimestampRecomputedOnEachRead)
{
    Conversation conversation(QStringLiteral("c"));
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    const auto add = [&](qint64 offsetMs, const char* text) {
        auto* message =
            new ChatMessage(MessageRole::User, QString::fromUtf8(text), t0.addMSecs(offsetMs), &conversation);
        conversation.appendMessage(message);
        return message;
    };
    // Added out of time order, with another message between the first two of the three at offset
    // 10. Sorting must give 0, then the ties as a, b, c, then 30.
    ChatMessage* late = add(30, "late");
    ChatMessage* tieA = add(10, "tie a");
    ChatMessage* early = add(0, "early");
    ChatMessage* tieB = add(10, "tie b");
    ChatMessage* tieC = add(10, "tie c");

    EXPECT_EQ(conversation.sortedMessages(), (QList<ChatMessage*>{early, tieA, tieB, tieC, late}));
    // The plain list still has the order of appending, so sorting works on a copy.
    EXPECT_EQ(conversation.messages(), (QList<ChatMessage*>{late, tieA, early, tieB, tieC}));

    // Offset -5 comes before the earliest so far. A result kept from the read above would miss it.
    ChatMessage* earliest = add(-5, "earliest");
    EXPECT_EQ(conversation.sortedMessages().first(), earliest);
}

TEST(Records, SortedMessagesKeepsTheAttachOrderOfEqualTimestampsInALongConversation)
{
    Conversation conversation(QStringLiteral("c"));
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    // byTime[s] collects the messages with offset s in the order they are attached, which gives
    // the expected result without sorting.
    QList<ChatMessage*> byTime[5];
    for (int i = 0; i < 200; ++i) {
        // Spreads the messages unevenly over the offsets 0 to 4: i = 0, 1, 2, 3 gives 0, 2, 4, 2.
        // An unstable sort may keep ties in order in a short list by chance, but is unlikely to
        // over 200 messages with so many equal times.
        const int slot = (i * 7 + i / 3) % 5;
        auto* message = new ChatMessage(MessageRole::User, QString::number(i), t0.addMSecs(slot), &conversation);
        conversation.appendMessage(message);
        byTime[slot].append(message);
    }
    QList<ChatMessage*> expected;
    for (const QList<ChatMessage*>& slot : byTime)
        expected += slot;
    EXPECT_EQ(conversation.sortedMessages(), expected);
}

}  // namespace
