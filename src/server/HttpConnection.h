#pragma once

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>

namespace server {

// Bounds on one connection's requests: bytes and time for a request's head, time for its
// body, the wait for the next request on a kept-alive connection, and for a client to take
// what is written.
struct ConnectionLimits {
    std::size_t maxHeadBytes = 0;
    std::chrono::milliseconds headTimeout{0};
    std::chrono::milliseconds bodyTimeout{0};
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::milliseconds writeTimeout{0};
};

// One accepted connection as the HTTP library reads and writes it, with the bounds that
// library does not keep by itself: each request's head must arrive whole within its time and
// size, and its body within its time and the size the server allows, whatever the pace of the
// client (a client that sends a byte a second is cut off, not waited for); every wait also
// ends when the server stops. It also tells whether the peer has gone (a client that closes
// its connection cancels its request). Used by one thread at a time; current() is the
// connection that thread serves.
class HttpConnection final : public httplib::Stream {
public:
    enum class Fault { none, headTooLarge, headTooSlow, bodyTooLarge, bodyTooSlow };

    HttpConnection(int socket, const ConnectionLimits& limits, const std::atomic<bool>& stopping);
    ~HttpConnection() override;
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Waits for the first byte of the next request, at most the idle time; false when the
    // connection closed, the time passed or the server is stopping.
    bool awaitRequest();
    // Starts the head of a request (bounds of bytes and time), then its body.
    void beginHead();
    void beginBody(std::size_t maxBytes);

    // The peer has closed the connection (or it failed): nobody will read an answer.
    bool peerGone() const;
    Fault fault() const { return fault_; }
    // Bytes written for the current request (0: it has had no answer yet).
    std::size_t bytesWritten() const { return written_; }
    // The connection ends after this answer: a request was refused before its body was read.
    void closeAfterAnswer() { closeAfterAnswer_ = true; }
    bool closingAfterAnswer() const { return closeAfterAnswer_; }

    // The connection the calling thread serves, or null.
    static HttpConnection* current();

    // httplib::Stream
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return socket_; }

private:
    using Clock = std::chrono::steady_clock;
    // Polls for `events` until the deadline or the server stops; true when they came.
    bool waitFor(short events, Clock::time_point deadline) const;

    int socket_;
    ConnectionLimits limits_;
    const std::atomic<bool>& stopping_;
    std::array<char, 4096> buffer_{};
    std::size_t bufferStart_ = 0;
    std::size_t bufferEnd_ = 0;
    bool inBody_ = false;
    std::size_t budget_ = 0;  // bytes the current part of the request may still take
    Clock::time_point deadline_{};
    Fault fault_ = Fault::none;
    std::size_t written_ = 0;
    bool closeAfterAnswer_ = false;
    HttpConnection* previous_;
};

}  // namespace server
