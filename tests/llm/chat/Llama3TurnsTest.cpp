// A prompt written in the Llama 3 format, read back as its turns for a model of another family.
#include <gtest/gtest.h>

#include "llm/chat/Llama3Turns.h"

namespace llm {
namespace {

const std::string kSystem = "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>";
const std::string kReply = "<|start_header_id|>assistant<|end_header_id|>\n\n";

std::string turn(const std::string& role, const std::string& text)
{
    return "<|start_header_id|>" + role + "<|end_header_id|>\n\n" + text + "<|eot_id|>";
}

TEST(Llama3Turns, ReadsBackEveryTurnOfAPrompt)
{
    struct Case {
        const char* name;
        std::string prompt;
        std::vector<ChatTurn> turns;
    };
    const std::vector<Case> cases = {
        {"one question", kSystem + turn("user", "Hi?") + kReply, {{"system", "Be brief."}, {"user", "Hi?"}}},
        {"documents and history",
         kSystem + turn("system", "Passages:\n\n") + turn("user", "a") + turn("assistant", "b\n") + turn("user", "c") +
             kReply,
         {{"system", "Be brief."}, {"system", "Passages:\n\n"}, {"user", "a"}, {"assistant", "b\n"}, {"user", "c"}}},
        // A message that holds the markers by themselves stays one turn.
        {"markers typed in a message",
         kSystem + turn("user", "what does <|eot_id|> or <|eot_id|><|start_header_id|>x mean?") + kReply,
         {{"system", "Be brief."}, {"user", "what does <|eot_id|> or <|eot_id|><|start_header_id|>x mean?"}}},
        {"an empty text", kSystem + turn("user", "") + kReply, {{"system", "Be brief."}, {"user", ""}}},
    };
    for (const Case& c : cases) {
        const auto turns = splitLlama3Prompt(c.prompt);
        ASSERT_TRUE(turns) << c.name;
        EXPECT_EQ(*turns, c.turns) << c.name;
    }
}

TEST(Llama3Turns, RefusesWhatIsNotSuchAPrompt)
{
    for (const std::string& prompt : {
             std::string("What is the capital of France?"),
             kSystem + turn("user", "Hi?"),  // no open reply header
             kSystem + turn("user", "Hi?") + kReply + "Sure",  // the reply already begun
             "<|begin_of_text|>" + turn("tool", "x") + kReply,  // a role the format does not write
             kSystem + "<|start_header_id|>user<|end_header_id|>\n\nno end" + kReply.substr(0, 5),
         })
        EXPECT_FALSE(splitLlama3Prompt(prompt)) << prompt;
}

}  // namespace
}  // namespace llm
