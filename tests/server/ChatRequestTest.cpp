// The decoding of chat and embeddings requests: what is accepted and how, and every refusal
// naming the field it is about.
#include "server/ApiError.h"
#include "server/ChatRequest.h"
#include "server/EmbeddingRequest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using server::ApiError;
using server::ChatRequest;

// Only the member, without braces around it, so it can be spliced into any object; the cases below
// add it by hand when they leave out or spoil the model.
const std::string kMessages = R"("messages": [{"role": "user", "content": "Hi"}])";

// Builds a request that is valid but for the extra members given. body(R"("n": 2)") yields the
// model, the one message, then "n": 2; with empty fields no comma is added, since JSON allows none
// before the closing brace.
std::string body(const std::string& fields)
{
    return R"({"model": "m", )" + kMessages + (fields.empty() ? "" : ", " + fields) + "}";
}

// One row of the table below. A param of nullopt belongs to bodies refused as a whole, where no
// single field is to blame.
struct Refusal {
    const char* name;
    std::string body;
    std::optional<std::string> param;  // the field the error names
};

TEST(ChatRequest, RefusesWhatItCannotHonourNamingTheField)
{
    // Rows with raw bytes use ordinary literals, because a raw string would keep \xff as four
    // characters. 1e400 lies beyond a double's largest value, about 1.8e308, so the parse itself
    // fails and max_tokens is not named. The nested row puts its 40 brackets in the unknown field
    // "x", which is otherwise accepted, so only the depth can be what is refused.
    // 99999999999999999999 is above 2^64 - 1 (about 1.8e19), so it fits no 64-bit integer.
    const Refusal cases[] = {
        {"not JSON", "{\"model\": ", std::nullopt},
        {"not UTF-8", "{\"model\": \"m\xff\", " + kMessages + "}", std::nullopt},
        {"an array", "[1, 2]", std::nullopt},
        {"a number beyond a double", body(R"("max_tokens": 1e400)"), std::nullopt},
        {"empty", "", std::nullopt},
        {"too deep", body("\"x\": " + std::string(40, '[') + std::string(40, ']')), std::nullopt},
        {"no model", "{" + kMessages + "}", "model"},
        {"model not a string", R"({"model": 7, )" + kMessages + "}", "model"},
        {"no messages", R"({"model": "m"})", "messages"},
        {"empty messages", R"({"model": "m", "messages": []})", "messages"},
        {"message not an object", R"({"model": "m", "messages": ["Hi"]})", "messages[0]"},
        {"unknown role", R"({"model": "m", "messages": [{"role": "robot", "content": "x"}]})", "messages[0].role"},
        {"tool role", R"({"model": "m", "messages": [{"role": "tool", "content": "x"}]})", "messages[0].role"},
        {"no content", R"({"model": "m", "messages": [{"role": "user"}]})", "messages[0].content"},
        {"image part",
         R"({"model": "m", "messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "x"}}]}]})",
         "messages[0].content[0].type"},
        {"tool calls",
         R"({"model": "m", "messages": [{"role": "assistant", "content": "", "tool_calls": [{"id": "1"}]}]})",
         "messages[0].tool_calls"},
        {"n of 2", body(R"("n": 2)"), "n"},
        {"n of 0", body(R"("n": 0)"), "n"},
        {"tools", body(R"("tools": [{"type": "function", "function": {"name": "f"}}])"), "tools"},
        {"tool_choice required", body(R"("tool_choice": "required")"), "tool_choice"},
        {"json response format", body(R"("response_format": {"type": "json_object"})"), "response_format"},
        {"logprobs", body(R"("logprobs": true)"), "logprobs"},
        {"logit_bias", body(R"("logit_bias": {"42": 5})"), "logit_bias"},
        {"audio", body(R"("modalities": ["text", "audio"])"), "modalities"},
        {"temperature too high", body(R"("temperature": 2.5)"), "temperature"},
        {"temperature a string", body(R"("temperature": "hot")"), "temperature"},
        {"top_p above one", body(R"("top_p": 1.5)"), "top_p"},
        {"max_tokens zero", body(R"("max_tokens": 0)"), "max_tokens"},
        {"max_tokens fractional", body(R"("max_tokens": 1.5)"), "max_tokens"},
        {"max_completion_tokens huge", body(R"("max_completion_tokens": 99999999999999999999)"),
         "max_completion_tokens"},
        {"seed a string", body(R"("seed": "1")"), "seed"},
        {"stream a string", body(R"("stream": "yes")"), "stream"},
        {"five stop sequences", body(R"("stop": ["a", "b", "c", "d", "e"])"), "stop"},
        {"empty stop sequence", body(R"("stop": "")"), "stop"},
        {"stop a number", body(R"("stop": 3)"), "stop"},
    };
    for (const Refusal& refusal : cases) {
        // The rows share the same assertions, so a failure would not tell which row it came from
        // without this name.
        SCOPED_TRACE(refusal.name);
        // Caught by hand rather than with EXPECT_THROW, because the error's own fields are
        // compared. An exception of another type leaves the loop and fails the test there.
        try {
            ChatRequest::decode(refusal.body);
            // Reached only when decode returns normally; the failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const ApiError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(error.type(), "invalid_request_error");
            // Compares optionals: an error that names a field where none is expected fails, and so
            // does one that leaves out an expected name.
            EXPECT_EQ(error.param(), refusal.param);
            EXPECT_FALSE(error.message().empty());
            // the error's own body is valid JSON whatever the request held
            EXPECT_TRUE(nlohmann::json::accept(error.body()));
        }
    }
}

TEST(ChatRequest, ReadsTheFieldsItHonours)
{
    // The neutral values here, such as n of 1, empty tools, tool_choice "none" and logprobs false,
    // are the accepted counterparts of rows refused above. In the raw string, \n\n reaches the
    // JSON parser as escapes and is decoded there to two newlines.
    const ChatRequest request = ChatRequest::decode(R"({
        "model": "m",
        "messages": [
            {"role": "developer", "content": "Be brief."},
            {"role": "user", "content": [{"type": "text", "text": "one"}, {"type": "text", "text": "two"}], "name": "x"},
            {"role": "assistant", "content": "ok", "tool_calls": []}
        ],
        "stream": true, "stream_options": {"include_usage": true},
        "max_tokens": 50, "max_completion_tokens": 20,
        "temperature": 0.2, "top_p": 0.9, "seed": -1, "stop": ["END", "\n\n"],
        "n": 1, "tools": [], "tool_choice": "none", "response_format": {"type": "text"}, "logprobs": false,
        "user": "someone", "metadata": {"a": "b"}, "presence_penalty": 0.5, "some_future_field": [1]
    })");
    EXPECT_EQ(request.model, "m");
    ASSERT_EQ(request.messages.size(), 3u);
    // The developer role comes out as system.
    EXPECT_EQ(request.messages[0], (llm::ChatTurn{"system", "Be brief."}));
    // Text parts are joined with a newline between them, and the message's name leaves no trace in
    // the turn.
    EXPECT_EQ(request.messages[1], (llm::ChatTurn{"user", "one\ntwo"}));
    // An empty tool_calls list is accepted; only one with entries is refused.
    EXPECT_EQ(request.messages[2], (llm::ChatTurn{"assistant", "ok"}));
    EXPECT_TRUE(request.stream);
    EXPECT_TRUE(request.includeUsage);
    EXPECT_EQ(request.maxTokens, 20);  // max_completion_tokens wins
    EXPECT_FLOAT_EQ(request.temperature, 0.2f);
    EXPECT_FLOAT_EQ(request.topP, 0.9f);
    // A negative seed is wrapped, not refused: -1 becomes 2^64 - 1.
    EXPECT_EQ(request.seed, std::uint64_t(-1));
    EXPECT_EQ(request.stop, (std::vector<std::string>{"END", "\n\n"}));
}

TEST(ChatRequest, DefaultsAndNulls)
{
    // A null counts as a field left out, so each one must give the default and not a type error.
    const ChatRequest plain = ChatRequest::decode(
        body(R"("stream": null, "max_tokens": null, "temperature": null, "stop": null, "seed": null)"));
    EXPECT_FALSE(plain.stream);
    EXPECT_FALSE(plain.maxTokens);
    // Tied to the default in the decoder: changing that value means changing this line.
    EXPECT_FLOAT_EQ(plain.temperature, 0.6f);  // the app's
    EXPECT_FALSE(plain.seed);
    EXPECT_TRUE(plain.stop.empty());
    // top_p 0 keeps only the most likely token
    const ChatRequest narrow = ChatRequest::decode(body(R"("top_p": 0, "temperature": 1)"));
    // The request asks for a temperature of 1 so that the override shows: top_p 0 turns it into 0,
    // which is greedy choice.
    EXPECT_FLOAT_EQ(narrow.temperature, 0.0f);
}

TEST(EmbeddingRequest, TextsOnly)
{
    // A single string becomes a list of one, so callers handle one shape.
    EXPECT_EQ(server::EmbeddingRequest::decode(R"({"model": "e", "input": "one"})").inputs,
              std::vector<std::string>{"one"});
    EXPECT_EQ(server::EmbeddingRequest::decode(R"({"model": "e", "input": ["a", "b"]})").inputs,
              (std::vector<std::string>{"a", "b"}));
    // In order: token numbers instead of texts, an empty list, no input, and no model.
    for (const char* refused : {R"({"model": "e", "input": [1, 2]})", R"({"model": "e", "input": []})",
                                R"({"model": "e"})", R"({"input": "x"})"}) {
        SCOPED_TRACE(refused);
        // Only the type of the error is checked here, not the field it names.
        EXPECT_THROW(server::EmbeddingRequest::decode(refused), ApiError);
    }
}

}  // namespace
