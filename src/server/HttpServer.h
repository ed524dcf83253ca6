#pragma once

#include "server/HttpConnection.h"

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>

namespace server {

// cpp-httplib's server with Ondrel's own connection loop: each connection is read through an
// HttpConnection (bounds of bytes and time per request head and body, disconnect detection),
// kept alive for at most maxRequestsPerConnection requests, and closed after an answer that
// left a body unread. Requests have no Accept-Encoding for the library to act on: answers are
// never compressed, so a stream's chunks leave as they are written, and no request is
// decompressed either (see ApiServer). stopConnections() makes every wait of every connection
// end within a tenth of a second.
class HttpServer : public httplib::Server {
public:
    static constexpr std::size_t kMaxRequestsPerConnection = 100;

    explicit HttpServer(const ConnectionLimits& limits,
                        std::size_t maxRequestsPerConnection = kMaxRequestsPerConnection);

    // Binds like bind_to_port (port 0: any free port, returned) with room for a burst of
    // connections in the kernel's queue; -1 on failure.
    int bindTo(const std::string& host, int port);
    void stopConnections() { stopping_.store(true); }
    bool stoppingConnections() const { return stopping_.load(); }

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
    std::size_t maxRequests_;
    std::atomic<bool> stopping_{false};
};

}  // namespace server
