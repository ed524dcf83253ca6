/*
 * Reads and writes one socket under limits of time and size, for an HTTP library that sees it as a
 * stream. For each request the caller runs awaitRequest(), beginHead() and, if there is a body,
 * beginBody(); these set the deadline and byte budget that read() then spends. The waits with a
 * timeout go through waitFor(), which also gives up when the server stops. When read() fails on a
 * limit, fault_ records which one, so the caller can choose its answer.
 */
#include "server/HttpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace server {

namespace {

// The constructor saves the former value and the destructor restores it, so connections nested on
// one thread must end in reverse order, on that thread.
thread_local HttpConnection* currentConnection = nullptr;

// Waits are cut into slices this long, so that a stopping server is noticed.
constexpr std::chrono::milliseconds kSlice{100};

// For another address family the ip becomes empty and the port keeps its value.
void addressOf(const sockaddr_storage& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

}  // namespace

HttpConnection::HttpConnection(int socket, const ConnectionLimits& limits, const std::atomic<bool>& stopping)
    : socket_(socket)
    , limits_(limits)
    , stopping_(stopping)
    , previous_(currentConnection)
{
    // Tokens are small writes: sent at once, not held back for the client's acknowledgement.
    const int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    currentConnection = this;
}

HttpConnection::~HttpConnection()
{
    currentConnection = previous_;
}

HttpConnection* HttpConnection::current()
{
    return currentConnection;
}

bool HttpConnection::waitFor(short events, Clock::time_point deadline) const
{
    while (!stopping_.load()) {
        // Worked out anew in each round, so an interrupted poll does not lengthen the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{socket_, events, 0};
        // With 250 ms left this polls for at most 101 ms, then looks at the stop flag again. The
        // added millisecond makes up for the fraction the cast cuts off.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
        if (ready < 0 && errno != EINTR)
            return false;
        // A hang-up or an error counts as ready, so that the caller's recv or send meets it at
        // once instead of waiting out the deadline.
        if (ready > 0)
            return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
    }
    return false;
}

bool HttpConnection::awaitRequest()
{
    if (bufferStart_ < bufferEnd_)
        return true;  // the next request came with the last one
    return waitFor(POLLIN, Clock::now() + limits_.idleTimeout);
}

void HttpConnection::beginHead()
{
    // The buffer is left alone, as it may already hold the start of this request.
    inBody_ = false;
    budget_ = limits_.maxHeadBytes;
    deadline_ = Clock::now() + limits_.headTimeout;
    fault_ = Fault::none;
    written_ = 0;
    closeAfterAnswer_ = false;
}

// Replaces what the head left of its budget. A maxBytes of 8000 gives 8000 + 1000 + 4096 = 13096
// bytes, so this bound is looser than maxBytes itself.
void HttpConnection::beginBody(std::size_t maxBytes)
{
    inBody_ = true;
    // room for a chunked body's framing beside its bytes
    budget_ = maxBytes + maxBytes / 8 + 4096;
    deadline_ = Clock::now() + limits_.bodyTimeout;
}

bool HttpConnection::peerGone() const
{
    // POLLRDHUP reports a peer that has shut down its sending side even while unread bytes remain,
    // and the zero timeout keeps this from blocking.
    pollfd entry{socket_, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool HttpConnection::is_readable() const
{
    if (bufferStart_ < bufferEnd_)
        return true;
    pollfd entry{socket_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

bool HttpConnection::is_writable() const
{
    // Unlike is_readable(), this can block for up to the write timeout.
    return !peerGone() && waitFor(POLLOUT, Clock::now() + limits_.writeTimeout);
}

ssize_t HttpConnection::read(char* ptr, size_t size)
{
    if (size == 0)
        return 0;
    // Tested before the buffer, so bytes already received do not get past the limit.
    if (budget_ == 0) {
        fault_ = inBody_ ? Fault::bodyTooLarge : Fault::headTooLarge;
        return -1;
    }
    if (bufferStart_ == bufferEnd_) {
        // The deadline covers the whole head or body and is not renewed by arriving bytes.
        // waitFor() also fails when the server stops, so the clock is asked before the client is
        // blamed.
        if (!waitFor(POLLIN, deadline_)) {
            if (Clock::now() >= deadline_)
                fault_ = inBody_ ? Fault::bodyTooSlow : Fault::headTooSlow;
            return -1;
        }
        const ssize_t got = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
        // An orderly close (0) and an error both end the read without setting a fault.
        if (got <= 0)
            return -1;
        bufferStart_ = 0;
        bufferEnd_ = static_cast<std::size_t>(got);
    }
    // With size 100, 30 bytes buffered and a budget of 20, 20 are copied and 10 stay for a later
    // read.
    const std::size_t n = std::min({size, bufferEnd_ - bufferStart_, budget_});
    std::memcpy(ptr, buffer_.data() + bufferStart_, n);
    bufferStart_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
}

ssize_t HttpConnection::write(const char* ptr, size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        // The timeout starts afresh before each send, so it limits a stall and not the length of
        // the whole answer.
        if (!waitFor(POLLOUT, Clock::now() + limits_.writeTimeout))
            return -1;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(socket_, ptr + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return -1;
        sent += static_cast<std::size_t>(n);
        // Counted per send, so a write that fails midway still shows that part of an answer went
        // out.
        written_ += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

void HttpConnection::get_remote_ip_and_port(std::string& ip, int& port) const
{
    // Large enough for IPv4 and IPv6 alike; if the call fails, ip and port keep the caller's
    // values.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, ip, port);
}

void HttpConnection::get_local_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, ip, port);
}

}  // namespace server
