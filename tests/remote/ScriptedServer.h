#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An HTTP server on 127.0.0.1 that answers every request with the same bytes, as a faulty or
// hostile server would: a status of its choosing, a stream cut short, an event that is not
// JSON. Each piece is sent after its delay; then the connection is closed, or held open without
// another byte. With no pieces at all it accepts and never answers. It keeps the requests it read.
class ScriptedServer {
public:
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds delay{0};
    };

    explicit ScriptedServer(std::vector<Piece> answer, bool holdOpen = false);
    ~ScriptedServer();

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // Each request's head and body as read.
    std::vector<std::string> requests() const;
    // The body of the latest request.
    std::string lastBody() const;

    // An answer of `status` with a JSON body, and headers ("Name: value\r\n" each).
    static std::string response(int status, const std::string& body, const std::string& headers = {});
    // The head of a 200 event stream, and one "data:" event.
    static std::string streamHead();
    static std::string event(const std::string& data);
    // A chunk of the stream's content, as the chat API sends it.
    static std::string contentEvent(const std::string& text);

private:
    void serve();
    void answer(int socket);

    std::vector<Piece> answer_;
    bool holdOpen_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
    std::thread thread_;
};
