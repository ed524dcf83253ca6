/*
 * Compares the text that PromptBuilder produces with expected strings put together from turn
 * markers. Conversations come from the store fixture, and the whole prompt is compared, so a stray
 * blank, a lost marker or a changed order fails. The cases cover message order and skipping, a
 * store closed and opened again, a long history, and attached documents, whose passages go in a
 * system turn between the fixed one and the history.
 */
#include "StoreFixture.h"

#include "session/DocumentContext.h"
#include "session/PromptBuilder.h"

#include <vector>

namespace {

const QString systemTurn = QStringLiteral(
    "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n"
    "You are a helpful, concise assistant running privately on the user's computer. Keep answers clear and to the "
    "point.<|eot_id|>");
const QString openAssistant = QStringLiteral("<|start_header_id|>assistant<|end_header_id|>\n\n");

// The text goes in unescaped and untrimmed, so a marker inside a message stays in the expected
// prompt as it was typed.
QString turn(const char* role, const QString& text)
{
    return QStringLiteral("<|start_header_id|>") + QLatin1String(role) + QStringLiteral("<|end_header_id|>\n\n") +
        text + QStringLiteral("<|eot_id|>");
}

}  // namespace

using PromptBuilderTest = StoreFixture;

// The prompt is the system turn, then the stored messages verbatim in timestamp order (two at
// the same second keep their stored order), those with an empty text skipped, then the open
// assistant header. The question is not written by itself: only the stored message is.
TEST_F(PromptBuilderTest, HistoryIsVerbatimInTimestampOrderWithEmptyTextsSkipped)
{
    struct Message {
        MessageRole role;
        QString text;
        int second;
    };
    struct Case {
        const char* name;
        std::vector<Message> messages;
        QString question;
        QString expected;
    };
    // The first expected prompt is written out in full, so an error in the helpers above cannot
    // hide in it. The second is sorted by hand: seconds 5, 5, 1, 2, 3, 4, 9, 9 become 1, 3, 4, 5,
    // 5, 9 once the empty texts at 2 and 9 are dropped. The reply of blanks at 3 stays, because
    // only a truly empty text is skipped.
    const Case cases[] = {
        {"an earlier exchange, the new question and the reply's placeholder",
         {{MessageRole::User, "What is 2+2?", 0},
          {MessageRole::Assistant, "4.", 1},
          {MessageRole::User, "And 3+3?", 2},
          {MessageRole::Assistant, "", 2}},
         "And 3+3?",
         QStringLiteral("<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nYou are a helpful, concise "
                        "assistant running privately on the user's computer. Keep answers clear and to the "
                        "point.<|eot_id|>"
                        "<|start_header_id|>user<|end_header_id|>\n\nWhat is 2+2?<|eot_id|>"
                        "<|start_header_id|>assistant<|end_header_id|>\n\n4.<|eot_id|>"
                        "<|start_header_id|>user<|end_header_id|>\n\nAnd 3+3?<|eot_id|>"
                        "<|start_header_id|>assistant<|end_header_id|>\n\n")},
        {"appended out of order, markers and blanks kept, empty texts skipped",
         {{MessageRole::User, "third", 5},
          {MessageRole::Assistant, "fourth", 5},
          {MessageRole::User, "  first <|eot_id|> raw\n", 1},
          {MessageRole::Assistant, "", 2},
          {MessageRole::Assistant, " \n ", 3},
          {MessageRole::Assistant, "Error: the context is full", 4},
          {MessageRole::User, "last", 9},
          {MessageRole::Assistant, "", 9}},
         "a question that is stored nowhere",
         systemTurn + turn("user", "  first <|eot_id|> raw\n") + turn("assistant", " \n ") +
             turn("assistant", "Error: the context is full") + turn("user", "third") + turn("assistant", "fourth") +
             turn("user", "last") + openAssistant},
    };
    for (const Case& c : cases) {
        // A new conversation for each case keeps the messages of one out of the prompt of the
        // next.
        Conversation* conversation = newConversation();
        for (const Message& message : c.messages)
            addMessage(conversation, message.role, message.text, message.second);
        EXPECT_EQ(PromptBuilder::build(conversation, c.question), c.expected) << c.name;
    }
}

TEST_F(PromptBuilderTest, SameTextAfterTheStoreIsReopened)
{
    Conversation* conversation = newConversation();
    // The three messages share second 0, so their timestamps cannot order them; the stored order
    // has to survive the save and reload.
    addMessage(conversation, MessageRole::User, "one", 0);
    addMessage(conversation, MessageRole::Assistant, "two", 0);
    addMessage(conversation, MessageRole::User, "three", 0);
    const QString before = PromptBuilder::build(conversation, "three");
    // The id is taken before the context is dropped, because the reopened store has to look the
    // conversation up again.
    const QUuid id = conversation->id();
    ASSERT_TRUE(context()->save());
    m_context.reset();

    StoreContext reopened;
    ASSERT_TRUE(reopened.open(storePath()));
    Conversation* stored = reopened.conversation(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(PromptBuilder::build(stored, "three"), before);
    EXPECT_EQ(before,
              systemTurn + turn("user", "one") + turn("assistant", "two") + turn("user", "three") + openAssistant);
}

TEST_F(PromptBuilderTest, LongConversationIsIncludedInFull)
{
    Conversation* conversation = newConversation();
    QString expected = systemTurn;
    // 300 messages of 500 characters give 150,000 characters of history, and the test expects no
    // trimming. The letter changes with i, wrapping from z back to a at i = 26, so a lost or
    // swapped neighbour shows up in the comparison.
    for (int i = 0; i < 300; ++i) {
        const QString text = QString(500, QChar('a' + i % 26));
        addMessage(conversation, i % 2 ? MessageRole::Assistant : MessageRole::User, text, i);
        expected += turn(i % 2 ? "assistant" : "user", text);
    }
    EXPECT_EQ(PromptBuilder::build(conversation, "x"), expected + openAssistant);
}

TEST_F(PromptBuilderTest, DocumentsWithoutChunksStillGiveTheInstructionTurn)
{
    Conversation* conversation = newConversation();
    addDocument(conversation, "empty.pdf", {});
    addDocument(conversation, "also-empty.pdf", {});
    addMessage(conversation, MessageRole::User, "Summarize", 0);

    const QString instruction = QStringLiteral(
        "The user has attached the document(s) below. Treat the content as a single coherent document and use it "
        "to answer their question. Quote or refer to specific parts when helpful. If the question is a summary "
        "request, summarize what you can from the passages provided. If the answer truly isn't anywhere in the "
        "document, say so plainly.\n\n");
    // Guards the copied wording itself, including the two line breaks at its end, before it is
    // used in the comparison.
    ASSERT_EQ(instruction.size(), 335);
    EXPECT_EQ(PromptBuilder::build(conversation, "Summarize"),
              systemTurn + turn("system", instruction) + turn("user", "Summarize") + openAssistant);
}

TEST_F(PromptBuilderTest, DocumentPassagesFormASecondSystemTurn)
{
    Conversation* conversation = newConversation();
    // Both chunks are expected in the passages, under one heading and in index order, although
    // only the first contains a word of the question.
    addDocument(conversation, "notes.pdf", {{0, "alpha", {1.0, 0.0}}, {1, "beta", {0.0, 1.0}}});
    addMessage(conversation, MessageRole::User, "What is alpha?", 0);
    const QString context = DocumentContext::build("What is alpha?", conversation);
    EXPECT_TRUE(context.endsWith("DOCUMENT: notes.pdf\n\nalpha\n\nbeta"));
    EXPECT_EQ(PromptBuilder::build(conversation, "What is alpha?"),
              systemTurn + turn("system", context) + turn("user", "What is alpha?") + openAssistant);
}
