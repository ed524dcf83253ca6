// Requests meant to harm: each gets its answer or its error, bounded in time and memory, and
// the server goes on serving.
#include "ServerFixture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace servertest;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds a complete chat request by hand, so that a case can send bytes an HTTP client would not.
// Each extra header must bring its own \r\n, because the text is inserted as it is before
// Content-Length. The length counts bytes, not characters.
std::string postBytes(const std::string& body, const std::string& extraHeaders = "")
{
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gives the error's code as text. A JSON null becomes the word "null", which is how the cases
// below write it, and a body of another shape becomes a message holding its first 200 bytes, so a
// failed comparison shows what came instead.
std::string errorCode(const Answer& answer)
{
    // With exceptions turned off, bad JSON, an empty body included, gives a discarded value that
    // the next test catches.
    const json body = json::parse(answer.body, nullptr, false);
    if (body.is_discarded() || !body.contains("error"))
        return "(not an error body: " + answer.body.substr(0, 200) + ")";
    return body["error"]["code"].is_null() ? "null" : body["error"]["code"].get<std::string>();
}

// All cases run against one server, so damage left by one of them shows in the requests that
// follow.
TEST(HostileRequests, EachGetsItsErrorAndTheServerGoesOn)
{
    server::ServerOptions options = ServerFixture::testOptions();
    options.allowedOrigins = {"http://localhost:3000"};
    ServerFixture server(options);  // bodies up to 256 KB
    // A chat the server would answer: the cases that use it can only be refused for the header
    // they add.
    const std::string chat = ServerFixture::chat("Hi", 2).dump();
    // About 200,000 bytes, below the body limit of 262,144, so the refusal comes from the depth
    // and not the size. The brackets are balanced, so the nesting is the only oddity.
    std::string deep = "{\"model\": \"tiny\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::string chunkedOver = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 80 chunks of 4096 bytes (1000 in hex) make 327,680 bytes, over the limit of 262,144. No
    // header announces the total, so the server has to count as the chunks arrive.
    for (int i = 0; i < 80; ++i)
        chunkedOver += "1000\r\n" + std::string(4096, ' ') + "\r\n";
    chunkedOver += "0\r\n\r\n";
    std::string manyHeaders = "GET /v1/models HTTP/1.1\r\nHost: localhost\r\n";
    // Some 284,000 bytes of headers, each line short by itself, so it is their sum or number that
    // must be limited.
    for (int i = 0; i < 5000; ++i)
        manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'x') + "\r\n";
    manyHeaders += "\r\n";

    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string code;
    };
    // The announced length of 999999999999 comes with no body, so the answer must rest on the
    // header alone. In the UTF-8 case, \xc3 opens a two-byte character and \x28 cannot continue
    // it. The TLS greeting passes its length of 15 because it contains zero bytes, at the first of
    // which a plain literal would be cut.
    const Case cases[] = {
        {"a foreign Host (DNS rebinding)", "GET /v1/models HTTP/1.1\r\nHost: attacker.example:8080\r\n\r\n", 403,
         "host_not_allowed"},
        {"no Host", "GET /v1/models HTTP/1.1\r\n\r\n", 403, "host_not_allowed"},
        {"a foreign Origin", postBytes(chat, "Origin: http://attacker.example\r\n"), 403, "origin_not_allowed"},
        {"a foreign Origin's preflight",
         "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nOrigin: http://attacker.example\r\n"
         "Access-Control-Request-Method: POST\r\n\r\n",
         403, "origin_not_allowed"},
        {"a body over the limit", postBytes(std::string(300 * 1024, ' ')), 413, "request_too_large"},
        {"a body announced far over the limit",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 999999999999\r\n\r\n", 413,
         "request_too_large"},
        {"a chunked body over the limit", chunkedOver, 413, "request_too_large"},
        {"a compressed body", postBytes(chat, "Content-Encoding: gzip\r\n"), 415, "unsupported_content_encoding"},
        {"JSON nested 100000 deep", postBytes(deep), 400, "null"},
        {"invalid UTF-8", postBytes("{\"model\": \"tiny\", \"messages\": [{\"role\": \"user\", \"content\": \"\xc3\x28\"}]}"),
         400, "null"},
        {"headers over the limit", manyHeaders, 431, "headers_too_large"},
        {"a request line over the limit", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
         414, "null"},
        {"not HTTP (a TLS greeting)", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400,
         "null"},
        {"a request line that never ends", "GET /v1/models", 408, "request_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten seconds leave room for the 2 s head timeout, which the unfinished request line has
        // to run into before it gets its 408.
        const Answer answer = server.raw(c.bytes, 10s);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        EXPECT_EQ(errorCode(answer), c.code);
        // An ordinary request on a new connection after each case; get throws when there is no
        // answer at all.
        EXPECT_EQ(server.get("/v1/models").status, 200);
    }
}

TEST(HostileRequests, BrowsersOnlyFromTheAllowedOrigins)
{
    server::ServerOptions options = ServerFixture::testOptions();
    options.allowedOrigins = {"http://localhost:3000"};
    options.apiKey = "sk-browser";
    ServerFixture server(options);
    // the preflight carries no key and gets its permission
    const Answer preflight = server.raw(
        "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:3000\r\n"
        "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization, content-type\r\n"
        "Connection: close\r\n\r\n");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_NE(preflight.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    // Exactly the headers the preflight asked for.
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "authorization, content-type");
    // the request itself needs the key, and its answer (an error too) names the origin
    const Answer withKey = server.get("/v1/models", {{"Origin", "http://localhost:3000"}, {"Authorization", "Bearer sk-browser"}});
    EXPECT_EQ(withKey.status, 200);
    EXPECT_EQ(withKey.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    // Without the origin header on the 401, a browser would hide the answer from the page's
    // script, which could then not tell a missing key from a network failure.
    const Answer withoutKey = server.get("/v1/models", {{"Origin", "http://localhost:3000"}});
    EXPECT_EQ(withoutKey.status, 401);
    EXPECT_EQ(withoutKey.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    // no other origin, and never "*"
    const Answer other = server.get("/v1/models", {{"Origin", "http://localhost:3001"}, {"Authorization", "Bearer sk-browser"}});
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.header("Access-Control-Allow-Origin"), "");
}

TEST(HostileRequests, ASlowClientIsCutOffWhileOthersAreServed)
{
    ServerFixture server;  // a head must arrive within 2 s
    LoopbackSocket slow(server.port());
    const std::string request = postBytes(ServerFixture::chat("Hi", 2).dump());
    // The eight bytes are "POST /v1", so the head is never completed. The loop ends early once a
    // send fails.
    auto dripping = std::async(std::launch::async, [&] {
        // one byte a second, for at most eight seconds
        for (std::size_t i = 0; i < 8 && slow.send(request.substr(i, 1)); ++i)
            std::this_thread::sleep_for(1s);
    });
    // Lets the first byte arrive, so the slow connection is already open when the ordinary chat is
    // posted.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.post("/v1/chat/completions", ServerFixture::chat("Hi", 2).dump()).status, 200);
    // The bytes come one second apart, so a 2 s limit restarted by each byte would not fire while
    // they drip; the 408 shows that it covers the whole head.
    const Answer cutOff = parseAnswer(slow.receive(6s, std::string::npos));
    EXPECT_EQ(cutOff.status, 408);
    EXPECT_EQ(errorCode(cutOff), "request_timeout");
    dripping.wait();
}

TEST(HostileRequests, TwoHundredAtOnce)
{
    ServerFixture server;  // 64 connections served at once, 4 waiting for the model
    std::vector<std::future<Answer>> answers;
    // Every fifth request lists the models, 40 of the 200; the other 160 are chats, half of them
    // streamed. The index is captured by value because the loop goes on while the tasks run.
    for (int i = 0; i < 200; ++i) {
        answers.push_back(std::async(std::launch::async, [&server, i] {
            json request = ServerFixture::chat("Request " + std::to_string(i), 3);
            request["stream"] = i % 2 == 0;
            return i % 5 == 0 ? server.get("/v1/models") : server.post("/v1/chat/completions", request.dump());
        }));
    }
    int served = 0;
    for (auto& future : answers) {
        // Rethrows the exception of a request that got no answer, so a dropped connection fails
        // the test; a 503 is the one refusal allowed.
        const Answer answer = future.get();
        if (answer.status == 503) {
            EXPECT_EQ(answer.header("Retry-After"), "1");
            EXPECT_EQ(errorCode(answer), "server_overloaded");
            continue;
        }
        ASSERT_EQ(answer.status, 200) << answer.body;
        ++served;
        if (answer.header("Content-Type") == "text/event-stream")
            EXPECT_EQ(events(answer.body).back(), "[DONE]");
        else
            EXPECT_TRUE(json::accept(answer.body));
    }
    // With 40 model lists among the requests, a count above 40 means that at least one chat was
    // answered.
    EXPECT_GT(served, 40);  // every model list at least, and the chats that found room
    // The places taken by the burst must be free again.
    EXPECT_EQ(server.post("/v1/chat/completions", ServerFixture::chat("after", 2).dump()).status, 200);
}

}  // namespace
