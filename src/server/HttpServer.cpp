#include "server/HttpServer.h"

#include "server/ApiError.h"

#include <sys/socket.h>
#include <unistd.h>

namespace server {

namespace {

// The library listens with a backlog of 5; a burst of clients connecting at once would have
// their connections dropped and retried a second later.
constexpr int kListenBacklog = 512;

// The answer to a request whose request line itself did not arrive whole in time or size,
// which the library then leaves unanswered; a fixed answer, closing the connection.
std::string faultAnswer(HttpConnection::Fault fault)
{
    const bool slow = fault == HttpConnection::Fault::headTooSlow || fault == HttpConnection::Fault::bodyTooSlow;
    const ApiError error = slow ? ApiError(408, "The request did not arrive in time.", "invalid_request_error",
                                           std::nullopt, "request_timeout")
                                : ApiError(431, "The request's headers are too large.", "invalid_request_error",
                                           std::nullopt, "headers_too_large");
    const std::string body = error.body();
    return std::string(slow ? "HTTP/1.1 408 Request Timeout" : "HTTP/1.1 431 Request Header Fields Too Large") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

HttpServer::HttpServer(const ConnectionLimits& limits, std::size_t maxRequestsPerConnection)
    : limits_(limits)
    , maxRequests_(maxRequestsPerConnection)
{ }

int HttpServer::bindTo(const std::string& host, int port)
{
    int bound = port;
    if (port == 0)
        bound = bind_to_any_port(host);
    else if (!bind_to_port(host, port))
        bound = -1;
    if (bound > 0)
        ::listen(svr_sock_, kListenBacklog);
    return bound;
}

bool HttpServer::process_and_close_socket(socket_t sock)
{
    bool ok = true;
    {
        HttpConnection connection(sock, limits_, stopping_);
        for (std::size_t left = maxRequests_; left > 0 && !stopping_.load(); --left) {
            if (!connection.awaitRequest())
                break;
            connection.beginHead();
            bool closed = false;
            ok = process_request(connection, left == 1 || stopping_.load(), closed,
                                 [](httplib::Request& request) { request.headers.erase("Accept-Encoding"); });
            if (connection.fault() != HttpConnection::Fault::none && connection.bytesWritten() == 0) {
                const std::string answer = faultAnswer(connection.fault());
                connection.write(answer.data(), answer.size());
            }
            if (!ok || closed || connection.closingAfterAnswer() || connection.fault() != HttpConnection::Fault::none)
                break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace server
