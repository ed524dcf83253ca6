// The server over real HTTP on loopback with the real runtime on the tiny model: the answers'
// shapes as the OpenAI clients read them, streaming, sampling controls, usage, what is kept of
// a growing conversation, the line for the model, and stopping.
#include "ServerFixture.h"

#include "llm/generation/ModelContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace servertest;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(ApiServer, ListsTheModel)
{
    ServerFixture server;
    const Answer list = server.get("/v1/models");
    ASSERT_EQ(list.status, 200);
    const json body = list.json();
    EXPECT_EQ(body["object"], "list");
    ASSERT_EQ(body["data"].size(), 1u);
    EXPECT_EQ(body["data"][0]["id"], kModelId);
    EXPECT_EQ(body["data"][0]["object"], "model");
    EXPECT_TRUE(body["data"][0]["created"].is_number_integer());
    EXPECT_TRUE(body["data"][0]["owned_by"].is_string());
    // The route for a single model returns the very object the list holds.
    EXPECT_EQ(server.get(std::string("/v1/models/") + kModelId).json(), body["data"][0]);
    EXPECT_EQ(server.get("/v1/models/other").json()["error"]["code"], "model_not_found");
}

TEST(ApiServer, CompletionWholeAndStreamedAreTheSameReply)
{
    ServerFixture server;
    // The 12 limits the reply's tokens, and the usage checks below count on it.
    const json request = ServerFixture::chat("Hello there", 12);
    const Answer whole = server.post("/v1/chat/completions", request.dump());
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(whole.header("Content-Type"), "application/json");
    const json completion = whole.json();
    EXPECT_TRUE(completion["id"].get<std::string>().starts_with("chatcmpl-"));
    EXPECT_EQ(completion["object"], "chat.completion");
    EXPECT_EQ(completion["model"], kModelId);
    ASSERT_EQ(completion["choices"].size(), 1u);
    const json& choice = completion["choices"][0];
    EXPECT_EQ(choice["index"], 0);
    EXPECT_EQ(choice["message"]["role"], "assistant");
    EXPECT_EQ(choice["finish_reason"], "length");  // the random model never ends its turn this soon
    const json& usage = completion["usage"];
    EXPECT_EQ(usage["completion_tokens"], 12);
    EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + 12);
    // the prompt is the messages through the model's chat template, as the runtime renders it
    const auto model = tinyModel();
    // Rendering and encoding the message here gives a token count that does not come from the
    // server, to compare with the usage it reports.
    const std::string rendered = model->chatTemplate().render(
        nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Hello there"}}}), true);
    EXPECT_EQ(usage["prompt_tokens"], model->tokenizer().encode(rendered).size());

    json streamed = request;
    streamed["stream"] = true;
    // Asks for one more chunk before the end, with the usage and an empty list of choices.
    streamed["stream_options"] = {{"include_usage", true}};
    const Answer stream = server.post("/v1/chat/completions", streamed.dump());
    ASSERT_EQ(stream.status, 200);
    EXPECT_EQ(stream.header("Content-Type"), "text/event-stream");
    const std::vector<std::string> data = events(stream.body);
    // The least a stream can hold: the role chunk, the finish chunk, the usage chunk and "[DONE]".
    ASSERT_GE(data.size(), 4u);
    EXPECT_EQ(data.back(), "[DONE]");
    std::string text;
    std::set<std::string> ids;
    // Stops short of the last event, since "[DONE]" is not JSON.
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        const json chunk = json::parse(data[i]);
        ids.insert(chunk["id"].get<std::string>());
        EXPECT_EQ(chunk["object"], "chat.completion.chunk");
        EXPECT_EQ(chunk["model"], kModelId);
        // Positions are counted from the end. With 10 events, index 9 is "[DONE]", 8 the usage, 7
        // the finish reason, 0 the role, and 1 to 6 carry text.
        const bool usageChunk = i + 2 == data.size();
        if (usageChunk) {
            EXPECT_TRUE(chunk["choices"].empty());
            EXPECT_EQ(chunk["usage"]["completion_tokens"], 12);
            EXPECT_EQ(chunk["usage"]["prompt_tokens"], usage["prompt_tokens"]);
            continue;
        }
        // Once usage is asked for, the chunks before the usage chunk carry the field as null.
        EXPECT_TRUE(chunk["usage"].is_null());
        const json& delta = chunk["choices"][0]["delta"];
        if (i == 0) {
            EXPECT_EQ(delta, json({{"role", "assistant"}, {"content", ""}}));
        }
        if (i + 3 == data.size()) {
            EXPECT_EQ(delta, json::object());
            EXPECT_EQ(chunk["choices"][0]["finish_reason"], "length");
        } else {
            EXPECT_TRUE(chunk["choices"][0]["finish_reason"].is_null());
            text += delta["content"].get<std::string>();
        }
    }
    // All chunks of one reply share one id.
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(text, choice["message"]["content"]);  // greedy: the same reply
}

TEST(ApiServer, SamplingControls)
{
    ServerFixture server;
    json request = ServerFixture::chat("Tell me something", 24);
    const std::string greedy = server.post("/v1/chat/completions", request.dump()).json()["choices"][0]["message"]["content"];
    // Makes sure that the search below can start at the third character.
    ASSERT_GE(greedy.size(), 8u);

    // a stop sequence ends the reply before it
    const auto stopAt = std::find_if(greedy.begin() + 2, greedy.end(), [](char c) { return c > ' ' && c < 0x7f; });
    ASSERT_NE(stopAt, greedy.end()) << greedy;
    request["stop"] = {std::string(1, *stopAt)};
    const json stopped = server.post("/v1/chat/completions", request.dump()).json();
    // The chosen character may also occur earlier, and the reply ends at its first occurrence. If
    // the greedy text began "aba", the stop would be the "a" at index 2, but the expected content
    // is empty because find returns 0.
    EXPECT_EQ(stopped["choices"][0]["message"]["content"], greedy.substr(0, greedy.find(*stopAt)));
    EXPECT_EQ(stopped["choices"][0]["finish_reason"], "stop");

    // the same seed, the same reply; another seed, another
    request.erase("stop");
    request["temperature"] = 1.5;
    request["seed"] = 42;
    // Captures the request by reference, so a seed changed later is used by the next call.
    const auto reply = [&] { return server.post("/v1/chat/completions", request.dump()).json()["choices"][0]["message"]["content"]; };
    const json first = reply();
    EXPECT_EQ(reply(), first);
    request["seed"] = 43;
    EXPECT_NE(reply(), first);
}

// Each turn sends the whole conversation again, as chat clients do, and cached_tokens tells how
// much of the prompt the server did not have to read anew.
TEST(ApiServer, AGrowingConversationIsReadOnlyOnce)
{
    ServerFixture server;
    // Long enough that the shared start alone accounts for the 100 cached tokens expected of the
    // second conversation.
    const std::string system(400, 's');  // a long system prompt shared by two conversations
    json messages = json::array({{{"role", "system"}, {"content", "You answer. " + system}}});
    std::size_t previousPrompt = 0;
    for (int turn = 0; turn < 4; ++turn) {
        messages.push_back({{"role", "user"}, {"content", "Question " + std::to_string(turn)}});
        json request = ServerFixture::chat("", 6);
        request["messages"] = messages;
        const json usage = server.post("/v1/chat/completions", request.dump()).json()["usage"];
        if (turn == 0)
            EXPECT_EQ(usage["prompt_tokens_details"]["cached_tokens"], 0);
        else  // everything up to the previous reply was read already
            EXPECT_GE(usage["prompt_tokens_details"]["cached_tokens"].get<std::size_t>(), previousPrompt - 1);
        // The lower bound for the next turn, less one token there. Turn 0 takes the other branch,
        // so the initial 0 is never decremented, which would wrap around.
        previousPrompt = usage["prompt_tokens"];
        // This is made-up text, not the reply the server generated. The next prompt is therefore
        // sure to match only up to the end of the previous prompt, which is why the bound leaves
        // the generated tokens out.
        messages.push_back({{"role", "assistant"}, {"content", "Answer " + std::to_string(turn)}});

        // another conversation after the same system prompt reuses that start, and leaves the
        // first conversation's state as it was
        if (turn == 1) {
            // Sent between turns 1 and 2, so the bound checked at turn 2 also shows that the first
            // conversation's state survived.
            json other = ServerFixture::chat("", 4);
            other["messages"] = {messages[0], {{"role", "user"}, {"content", "Something else"}}};
            const json otherUsage = server.post("/v1/chat/completions", other.dump()).json()["usage"];
            EXPECT_GE(otherUsage["prompt_tokens_details"]["cached_tokens"].get<std::size_t>(), 100u);
        }
    }
}

TEST(ApiServer, PromptLongerThanTheContextIsRefusedWithItsCounts)
{
    ServerFixture server;
    std::string longText;
    // 1200 numbered words, more than the 1024 tokens that the error message must name.
    for (int i = 0; i < 1200; ++i)
        longText += "word" + std::to_string(i) + " ";
    const Answer answer = server.post("/v1/chat/completions", ServerFixture::chat(longText).dump());
    EXPECT_EQ(answer.status, 400);
    const json error = answer.json()["error"];
    EXPECT_EQ(error["code"], "context_length_exceeded");
    EXPECT_EQ(error["param"], "messages");
    EXPECT_NE(error["message"].get<std::string>().find("1024 tokens"), std::string::npos) << error["message"];
    EXPECT_NE(error["message"].get<std::string>().find("tokens, leaving"), std::string::npos) << error["message"];
}

// The requests are all made while the table is being filled; the loop afterwards only compares the
// answers kept in it.
TEST(ApiServer, ErrorsInOpenAIsShape)
{
    server::ServerOptions options = ServerFixture::testOptions();
    options.apiKey = "sk-test-key";
    ServerFixture server(options);
    const std::pair<std::string, std::string> key{"Authorization", "Bearer sk-test-key"};
    struct Case {
        const char* name;
        Answer answer;
        int status;
        // nullopt stands for a "code" that is null in the JSON.
        std::optional<std::string> code;
    };
    // Each request has a single thing wrong with it, so the status and code can be put down to
    // that.
    json twoChoices = ServerFixture::chat("x");
    twoChoices["n"] = 2;
    json otherModel = ServerFixture::chat("x");
    otherModel["model"] = "gpt-4o";
    const Case cases[] = {
        {"no key", server.get("/v1/models"), 401, "invalid_api_key"},
        {"a wrong key", server.get("/v1/models", {{"Authorization", "Bearer sk-test-kez"}}), 401, "invalid_api_key"},
        {"an unknown model", server.post("/v1/chat/completions", otherModel.dump(), {key}), 404, "model_not_found"},
        {"n = 2", server.post("/v1/chat/completions", twoChoices.dump(), {key}), 400, std::nullopt},
        {"no embedding model", server.post("/v1/embeddings", R"({"model": "tiny", "input": "x"})", {key}), 404,
         "model_not_found"},
        {"an unknown path", server.get("/v1/engines", {key}), 404, std::nullopt},
        {"a body that is not JSON", server.post("/v1/chat/completions", "{", {key}), 400, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.status, c.status);
        EXPECT_EQ(c.answer.header("Content-Type"), "application/json");
        const json error = c.answer.json()["error"];
        ASSERT_TRUE(error.is_object()) << c.answer.body;
        EXPECT_TRUE(error["message"].is_string());
        EXPECT_TRUE(error["type"].is_string());
        // `param` must be present even when it has no value, so this checks for the field and not
        // for its type.
        EXPECT_TRUE(error.contains("param"));
        EXPECT_EQ(error["code"].is_null() ? std::nullopt : std::optional<std::string>(error["code"]), c.code);
        // "sk-test" begins both the right key and the wrong one, so an echo of either would be
        // found.
        EXPECT_EQ(c.answer.body.find("sk-test"), std::string::npos);  // the key is never echoed
    }
    // The first case is the request without a key; its 401 must name the scheme to use.
    EXPECT_EQ(cases[0].answer.header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(server.get("/v1/models", {key}).status, 200);
}

// Holds the model's thread until released, as a long generation would.
class ModelHold {
public:
    // The task given to perform() blocks on the promise, and done_ becomes ready when that task
    // returns. If release() comes before the task has started, the wait in it ends at once.
    explicit ModelHold(const std::shared_ptr<llm::ModelContainer>& model)
    {
        done_ = model->perform([this](llm::LoadedModel&) { released_.get_future().wait(); });
    }
    ~ModelHold() { release(); }
    void release()
    {
        // A promise can be set only once, and the destructor calls this again after an explicit
        // release.
        if (!released) {
            released = true;
            released_.set_value();
            // The task uses this object's promise, so it must have finished before the members are
            // destroyed.
            done_.wait();
        }
    }

private:
    bool released = false;
    std::promise<void> released_;
    std::future<void> done_;
};

// With the model held, requests pile up in a known order: four ordinary ones, then one from a
// client that will leave, then one too many. After the release, the log shows what ran and in
// which order.
TEST(ApiServer, OneAtATimeInOrderWithABoundedLine)
{
    ServerFixture server;  // at most 4 waiting behind the one the model takes next
    ModelHold hold(tinyModel());
    // the prompts grow by a word each, so that the log's prompt sizes tell the order they ran in
    std::string question;
    std::vector<std::future<int>> waiting;
    for (int i = 0; i < 4; ++i) {
        question += " word";
        // The question is captured by value, so each request keeps its own length while the loop
        // goes on adding words.
        waiting.push_back(std::async(std::launch::async, [&server, question] {
            return server.post("/v1/chat/completions", ServerFixture::chat(question).dump()).status;
        }));
        // The threads would otherwise race; the pause lets each request arrive before the next is
        // sent.
        std::this_thread::sleep_for(100ms);  // in this order
    }
    // The fifth request goes over a bare socket, so that the test can drop the connection without
    // waiting for an answer.
    auto leaving = std::make_unique<LoopbackSocket>(server.port());
    const std::string body = ServerFixture::chat("leaving").dump();
    leaving->send("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::this_thread::sleep_for(200ms);

    // the sixth finds the line full
    const Answer refused = server.post("/v1/chat/completions", ServerFixture::chat("q5").dump());
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_EQ(refused.json()["error"]["code"], "server_overloaded");

    // a waiting client that leaves frees its place at once: the next one is let in
    leaving.reset();
    // Gives the server time to notice the closed connection.
    std::this_thread::sleep_for(200ms);
    // One word longer than the fourth question, so in arrival order its prompt size comes last.
    auto late = std::async(std::launch::async, [&server, question] {
        return server.post("/v1/chat/completions", ServerFixture::chat(question + " word").dump()).status;
    });
    std::this_thread::sleep_for(300ms);
    hold.release();
    for (auto& request : waiting)
        EXPECT_EQ(request.get(), 200);
    EXPECT_EQ(late.get(), 200);
    std::vector<int> promptSizes;
    // The number right after "completion: " is the prompt size. The client that left is skipped by
    // its "cancelled" ending, and the refused request adds no line, which leaves the four that
    // waited and the late one: 5.
    for (const std::string& line : server.log())
        if (line.starts_with("completion:") && !line.ends_with("cancelled"))
            promptSizes.push_back(std::stoi(line.substr(std::string_view("completion: ").size())));
    EXPECT_EQ(promptSizes.size(), 5u);
    EXPECT_TRUE(std::is_sorted(promptSizes.begin(), promptSizes.end()));  // in arrival order
}

TEST(ApiServer, AClientThatLeavesCancelsItsGeneration)
{
    ServerFixture server;
    // A limit so high that the reply is still being written when the client goes.
    json request = ServerFixture::chat("Go on and on", 1000);
    request["stream"] = true;
    const std::string body = request.dump();
    {
        // The inner scope ends the connection: the socket is destroyed at its closing brace, in
        // the middle of the stream.
        LoopbackSocket socket(server.port());
        socket.send("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // the first content chunk, then away
        ASSERT_NE(socket.receive(10s, 600).find("\"content\""), std::string::npos);
    }
    // the model is free again well before the thousand tokens would be written
    const Answer next = server.post("/v1/chat/completions", ServerFixture::chat("next", 2).dump());
    EXPECT_EQ(next.status, 200);
    const auto log = server.log();
    const auto cancelled = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("completion:") && line.ends_with("cancelled");
    });
    ASSERT_NE(cancelled, log.end());
    // "read), " is 7 characters long, so the number parsed is the one right behind it: "read), 12"
    // would give 12.
    const std::size_t replyTokens = std::stoul(cancelled->substr(cancelled->find("read), ") + 7));
    // Fewer than the limit shows that the generation was cut short and did not simply run to its
    // end.
    EXPECT_LT(replyTokens, 1000u) << *cancelled;
}

TEST(ApiServer, StopsWithinASecondWhileGenerating)
{
    auto server = std::make_unique<ServerFixture>();
    json request = ServerFixture::chat("Go on", 1000);
    request["stream"] = true;
    // post() returns only when the answer is over, so it runs on another thread while this one
    // stops the server.
    auto streaming = std::async(std::launch::async, [&] { return server->post("/v1/chat/completions", request.dump()); });
    // Leaves time for the request to arrive and the generation to begin.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    server->api().stop();
    // Measures stop() itself, which must not wait for the thousand tokens.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The answer may be cut short, so its content is not checked. The wait is still needed, as the
    // task refers to `server` and `request`, which live in this function.
    streaming.wait();
    EXPECT_FALSE(server->api().running());
}

}  // namespace
