#include "ScriptedServer.h"
#include "ServeProcess.h"

#include "remote/ChatClient.h"
#include "remote/RemoteError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using remote::ChatClient;
using remote::Endpoint;

// The chat client against ondrel-cli serve over a generated model, and against a scripted
// server for the faults serve does not make. Real HTTP on loopback either way.

namespace {

constexpr const char* kKey = "test-key-4f1d9a";

nlohmann::json chat(int maxTokens)
{
    return {{"model", "remote-test"},
            {"messages", {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hello"}}}},
            {"max_tokens", maxTokens},
            {"temperature", 0}};
}

ChatClient client(const std::string& url, const std::string& key = kKey, std::chrono::milliseconds silence = 20s)
{
    remote::ChatOptions options;
    options.apiKey = key;
    options.silenceLimit = silence;
    return ChatClient(Endpoint::parse(url), options);
}

// The message of the RemoteError that `run` throws; empty (and a failure) when none.
template <typename Run>
std::string failure(Run run)
{
    try {
        run();
    } catch (const remote::RemoteError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no RemoteError";
    return {};
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return done();
}

class ServeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_serve = new ServeProcess(slowModelDirectory(), "remote-test", kKey); }
    static void TearDownTestSuite()
    {
        delete s_serve;
        s_serve = nullptr;
    }
    static ServeProcess* s_serve;
};
ServeProcess* ServeTest::s_serve = nullptr;

TEST_F(ServeTest, ListsTheServersModels)
{
    EXPECT_EQ(client(s_serve->baseUrl()).models(), std::vector<std::string>{"remote-test"});
}

TEST_F(ServeTest, StreamsTheReplyPieceByPiece)
{
    std::vector<std::string> seen;
    const ChatClient::Reply reply = client(s_serve->baseUrl()).streamChat(
        chat(60),
        [&](const std::string& text, std::size_t pieces) {
            seen.push_back(text);
            EXPECT_EQ(pieces, seen.size());
            return true;
        },
        nullptr);
    ASSERT_GT(seen.size(), 3u) << "the reply came in one piece";
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_TRUE(seen[i].starts_with(seen[i - 1]) && seen[i].size() > seen[i - 1].size());
    EXPECT_EQ(reply.text, seen.back());
    EXPECT_EQ(reply.finishReason, "length");
    EXPECT_FALSE(reply.stopped);
    // greedy: the same request streams the same text again
    EXPECT_EQ(client(s_serve->baseUrl()).streamChat(chat(60), {}, nullptr).text, reply.text);
}

TEST_F(ServeTest, StopClosesTheConnectionAtOnceAndKeepsTheTextSoFar)
{
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point stoppedAt;
    std::string textAtStop;
    ChatClient::Reply reply;
    std::thread streaming([&] {
        reply = client(s_serve->baseUrl()).streamChat(
            chat(3000),
            [&](const std::string& text, std::size_t pieces) {
                if (pieces == 3) {
                    textAtStop = text;
                    stoppedAt = std::chrono::steady_clock::now();
                    cancel = true;
                }
                return true;
            },
            &cancel);
    });
    streaming.join();
    const auto took = std::chrono::steady_clock::now() - stoppedAt;
    EXPECT_TRUE(reply.stopped);
    EXPECT_EQ(reply.text, textAtStop);
    EXPECT_LT(took, 500ms);
    // the server saw the connection go and cancelled the reply it was generating
    EXPECT_TRUE(waitFor([] { return s_serve->log().find("reply tokens, cancelled") != std::string::npos; }))
        << s_serve->log();
    // and it answers the next request
    EXPECT_FALSE(client(s_serve->baseUrl()).streamChat(chat(5), {}, nullptr).text.empty());
}

TEST_F(ServeTest, AWrongOrMissingKeyIsRefusedWithoutShowingTheKey)
{
    for (const std::string key : {"wrong-key", ""}) {
        SCOPED_TRACE(key);
        const std::string message =
            failure([&] { client(s_serve->baseUrl(), key).streamChat(chat(5), {}, nullptr); });
        EXPECT_NE(message.find("The server at 127.0.0.1:" + std::to_string(s_serve->port()) +
                               " refused the API key (HTTP 401)"),
                  std::string::npos)
            << message;
        if (!key.empty())
            EXPECT_EQ(message.find(key), std::string::npos);
        EXPECT_NE(failure([&] { client(s_serve->baseUrl(), key).models(); }).find("(HTTP 401)"), std::string::npos);
    }
}

TEST(ServeKilled, AServerKilledMidReplyEndsItWithAnErrorAfterTheTextSoFar)
{
    ServeProcess serve(slowModelDirectory(), "remote-test");
    std::string textBeforeKill;
    const std::string message = failure([&] {
        client(serve.baseUrl(), "").streamChat(
            chat(3000),
            [&](const std::string& text, std::size_t pieces) {
                if (pieces == 3) {
                    textBeforeKill = text;
                    serve.kill();
                }
                return true;
            },
            nullptr);
    });
    EXPECT_FALSE(textBeforeKill.empty());
    EXPECT_NE(message.find("The connection to the server at 127.0.0.1:" + std::to_string(serve.port()) +
                           " was cut before the reply ended"),
              std::string::npos)
        << message;
    // nothing listens there now
    EXPECT_NE(failure([&] { client(serve.baseUrl(), "").streamChat(chat(5), {}, nullptr); })
                  .find("Could not reach the server at 127.0.0.1:"),
              std::string::npos);
}

TEST(SilentServer, AServerThatAcceptsAndNeverAnswersEndsTheReplyAtTheTimeLimit)
{
    ScriptedServer silent({});
    const auto started = std::chrono::steady_clock::now();
    const std::string message =
        failure([&] { client(silent.baseUrl(), "", 400ms).streamChat(chat(5), {}, nullptr); });
    EXPECT_NE(message.find("did not answer within 1 second"), std::string::npos) << message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(silent.requests().size(), 1u);
}

TEST(SilentServer, StopEndsAWaitForAServerThatNeverAnswers)
{
    ScriptedServer silent({});
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
        waitFor([&] { return !silent.requests().empty(); });
        cancel = true;
    });
    const ChatClient::Reply reply = client(silent.baseUrl()).streamChat(chat(5), {}, &cancel);
    stopper.join();
    EXPECT_TRUE(reply.stopped);
    EXPECT_TRUE(reply.text.empty());
}

std::string repeat(const std::string& text, int times)
{
    std::string repeated;
    for (int i = 0; i < times; ++i)
        repeated += text;
    return repeated;
}

struct Fault {
    const char* name;
    std::vector<ScriptedServer::Piece> answer;
    std::string message;  // a part of the error
    const char* textBefore;  // the text that reached the callback before it
    bool holdOpen = false;
};

TEST(ScriptedFaults, EachEndsTheReplyWithAClearErrorAfterTheTextItHad)
{
    using S = ScriptedServer;
    const std::string hello = S::contentEvent("Hel") + S::contentEvent("lo");
    const Fault faults[] = {
        {"busy", {{S::response(429, R"({"error":{"message":"rate limited"}})", "Retry-After: 7\r\n")}},
         "is busy (HTTP 429): rate limited; it asks to try again in 7 seconds", ""},
        {"unavailable", {{S::response(503, "{}", "Retry-After: 30\r\n")}},
         "is unavailable for now (HTTP 503); it asks to try again in 30 seconds", ""},
        {"server error", {{S::response(500, R"({"error":{"message":"out of memory"}})")}},
         "failed (HTTP 500): out of memory", ""},
        {"forbidden", {{S::response(403, R"({"error":"no access"})")}}, "refused the API key (HTTP 403): no access",
         ""},
        {"no such model", {{S::response(404, R"({"error":{"message":"model 'x' not found"}})")}},
         "has no such model or API (HTTP 404): model 'x' not found", ""},
        {"a redirect is not followed", {{S::response(302, "", "Location: http://127.0.0.1:1/v1\r\n")}},
         "refused the request (HTTP 302)", ""},
        {"cut mid-stream", {{S::streamHead() + hello}}, "was cut before the reply ended", "Hello"},
        {"cut mid-event", {{S::streamHead() + hello + "data: {\"choi"}}, "was cut before the reply ended", "Hello"},
        {"malformed event", {{S::streamHead() + hello + S::event("{not json")}},
         "sent an event that is not the chat API's JSON: \"{not json\"", "Hello"},
        {"error event", {{S::streamHead() + hello + S::event(R"({"error":{"message":"the model crashed"}})")}},
         "ended the reply with an error: the model crashed", "Hello"},
        // the event's first bytes in the message end at a character's start, not inside one
        {"malformed event cut in a character", {{S::streamHead() + hello + S::event("x" + repeat("\xc3\xa9", 40))}},
         "not the chat API's JSON: \"x" + repeat("\xc3\xa9", 28) + "...\"", "Hello"},
        {"bytes that are not UTF-8", {{S::response(500, "bad \xff\xc3 gateway")}},
         "failed (HTTP 500): bad \xef\xbf\xbd\xef\xbf\xbd gateway", ""},
        {"an event longer than the limit", {{S::streamHead() + hello + "data: " + std::string(9 << 20, 'a')}},
         "sent an event longer than 8 MB; the reply was ended", "Hello"},
        {"stalls mid-stream", {{S::streamHead() + hello}}, "sent nothing more for 1 second; the reply was ended",
         "Hello", true},
        {"closes without answering", {{""}}, "closed the connection without answering", ""},
        {"the key echoed back", {{S::response(401, std::string(R"({"error":"bad key )") + kKey + "\"}")}},
         "refused the API key (HTTP 401): bad key (the key)", ""},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ScriptedServer server(fault.answer, fault.holdOpen);
        std::string seen;
        const std::string message = failure([&] {
            client(server.baseUrl(), kKey, 400ms)
                .streamChat(
                    chat(5),
                    [&](const std::string& text, std::size_t) {
                        seen = text;
                        return true;
                    },
                    nullptr);
        });
        EXPECT_NE(message.find(fault.message), std::string::npos) << message;
        EXPECT_NE(message.find("127.0.0.1:"), std::string::npos) << message;
        EXPECT_EQ(message.find(kKey), std::string::npos) << message;
        EXPECT_EQ(seen, fault.textBefore);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(ScriptedFaults, TheRequestCarriesTheKeyAndAsksForAStream)
{
    using S = ScriptedServer;
    ScriptedServer server({{S::streamHead() + S::contentEvent("Hi") + S::event("[DONE]")}});
    EXPECT_EQ(client(server.baseUrl()).streamChat(chat(5), {}, nullptr).text, "Hi");
    const std::string request = server.requests().at(0);
    EXPECT_TRUE(request.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find(std::string("Authorization: Bearer ") + kKey + "\r\n"), std::string::npos) << request;
    const auto body = nlohmann::json::parse(server.lastBody());
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["model"], "remote-test");
    // without a key, no Authorization header at all
    ScriptedServer open({{S::streamHead() + S::contentEvent("Hi") + S::event("[DONE]")}});
    client(open.baseUrl(), "").streamChat(chat(5), {}, nullptr);
    EXPECT_EQ(open.requests().at(0).find("Authorization"), std::string::npos);
}

TEST(ScriptedFaults, AServerThatAnswersTheWholeReplyAtOnceIsRead)
{
    const std::string whole =
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"All at once"},"finish_reason":"stop"}]})";
    ScriptedServer server({{ScriptedServer::response(200, whole)}});
    const ChatClient::Reply reply = client(server.baseUrl()).streamChat(chat(5), {}, nullptr);
    EXPECT_EQ(reply.text, "All at once");
    EXPECT_EQ(reply.finishReason, "stop");
}

}  // namespace
