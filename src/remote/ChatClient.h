#pragma once

#include "remote/Endpoint.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace remote {

struct ChatOptions {
    // Sent as "Authorization: Bearer KEY"; empty: no key. Never logged nor put in a message.
    std::string apiKey;
    // A server that sends nothing for this long, before its answer or within a stream, ends the
    // request with an error: a reply that never starts, or a stream that stalls.
    std::chrono::milliseconds silenceLimit{120'000};
    std::chrono::milliseconds connectLimit{15'000};
};

// The OpenAI chat API of a server the user runs, on libcurl. TLS certificates and host names
// are always verified; redirects are not followed (the key would follow them). Each request runs
// on the calling thread and checks its cancel flag at least every 50 ms: once it is set, the
// connection is closed at once. Failures throw RemoteError with a message naming the host.
class ChatClient {
public:
    // The text so far (UTF-8) and the count of content pieces received; answer false to stop.
    using TextCallback = std::function<bool(const std::string& text, std::size_t pieces)>;

    struct Reply {
        std::string text;
        std::size_t pieces = 0;
        // The reply was stopped (its cancel flag, or the callback) before the server ended it.
        bool stopped = false;
        // The server's reason for ending it ("stop", "length"); empty when stopped.
        std::string finishReason;
    };

    ChatClient(Endpoint endpoint, ChatOptions options);

    const Endpoint& endpoint() const { return endpoint_; }

    // The ids of the models the server offers (GET /v1/models), in its order.
    std::vector<std::string> models(const std::atomic<bool>* cancel = nullptr) const;

    // POSTs `request` (a chat completion body; "stream": true is set) and reads the reply's
    // events as they come, calling onText after each piece of content. A stream that ends
    // before the server says it is done, an event that is not the API's JSON, an error event or
    // an error status throw RemoteError; the text received until then has reached onText.
    Reply streamChat(nlohmann::json request, const TextCallback& onText, const std::atomic<bool>* cancel) const;

    // The message for an answer with an error status: what it means for the user, the status,
    // and the server's reason (its JSON "error", or a short plain text) when it gave one; for
    // 429 and 503, the wait its Retry-After header asks for.
    static std::string statusMessage(const std::string& host, long status, const std::string& retryAfter,
                                     const std::string& body);

private:
    Endpoint endpoint_;
    ChatOptions options_;
};

}  // namespace remote
