#pragma once

#include "server/ApiServer.h"
#include "server/ServerOptions.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class Client;
}

namespace llm {
class ModelContainer;
}

namespace servertest {

// The tiny generated model, loaded once per test process.
std::shared_ptr<llm::ModelContainer> tinyModel();

constexpr const char* kModelId = "tiny";

// An answer as read off the wire.
struct Answer {
    int status = 0;
    std::string head;  // status line and headers, as sent
    std::string body;  // de-chunked
    nlohmann::json json() const { return nlohmann::json::parse(body); }
    std::string header(const std::string& name) const;  // "" when absent
};

// The data of each "data: ..." event of a server-sent event stream, in order.
std::vector<std::string> events(const std::string& body);

// An ApiServer on 127.0.0.1 at a free port over the tiny model, started by the constructor,
// with a log the test can read.
class ServerFixture {
public:
    explicit ServerFixture(server::ServerOptions options = testOptions());
    ~ServerFixture();

    // The safe defaults with the tiny model's id, short times for the tests.
    static server::ServerOptions testOptions();

    server::ApiServer& api() { return *api_; }
    int port() const { return api_->port(); }
    std::vector<std::string> log();

    // A chat request body for the tiny model: greedy, `maxTokens` at most.
    static nlohmann::json chat(const std::string& question, int maxTokens = 8);

    // HTTP/1.1 over a connection of its own; closed after the answer.
    Answer post(const std::string& path, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers = {});
    Answer get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Sends the bytes as they are and reads until the server closes or `timeout` passes.
    Answer raw(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    std::unique_ptr<server::ApiServer> api_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// A connected TCP socket to 127.0.0.1:port (closed by the destructor).
class LoopbackSocket {
public:
    explicit LoopbackSocket(int port);
    ~LoopbackSocket();
    bool send(const std::string& bytes);
    // Reads what has come within `timeout` (until the server closes, at most).
    std::string receive(std::chrono::milliseconds timeout, std::size_t atLeast = 1);
    // True when the server has closed the connection.
    bool closedByPeer(std::chrono::milliseconds timeout);
    void close();

private:
    int fd_ = -1;
};

// Parses an HTTP/1.1 answer: status, head, and the body (de-chunked when chunked).
Answer parseAnswer(const std::string& bytes);

}  // namespace servertest
