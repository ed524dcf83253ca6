#pragma once

#include "server/RequestLimits.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace server {

// How the server listens and what it allows. The defaults are the safe ones: loopback only,
// no browser origin, bounded bodies, heads, times and queue.
struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port (ApiServer::port() says which)
    // Empty: no key. Required when the host is not a loopback address.
    std::string apiKey;
    // Origins (scheme://host[:port]) whose pages may call the server.
    std::vector<std::string> allowedOrigins;
    // Further names the server is reached by (its Host header), beyond the address it serves.
    std::vector<std::string> allowedHosts;
    // The model's id in /v1/models and in requests.
    std::string modelId;

    // Tokens of prompt and reply together: the model's context, but no more than this.
    std::size_t contextTokens = 8192;
    std::size_t maxBodyBytes = std::size_t{8} << 20;
    // Request line and headers together.
    std::size_t maxHeadBytes = std::size_t{64} << 10;
    // From a request's first byte to the end of its head; from there to the end of its body.
    std::chrono::milliseconds headTimeout{10'000};
    std::chrono::milliseconds bodyTimeout{30'000};
    // A kept-alive connection without a new request is closed after this.
    std::chrono::milliseconds idleTimeout{5'000};
    // A client that takes no bytes for this long is dropped (its generation is cancelled).
    std::chrono::milliseconds writeTimeout{30'000};
    // Requests waiting for the model behind the one it works on; beyond them, 503.
    std::size_t maxWaiting = 16;
    // Connections served at once; more wait to be accepted.
    int httpThreads = 64;
    RequestLimits limits;

    // Throws std::invalid_argument with a readable message: a host other than loopback without
    // an API key, a port out of range, an origin that is "*".
    void validate() const;
};

}  // namespace server
