#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace hub {

// Where the hub is and how to talk to it.
struct HubOptions {
    static constexpr const char* defaultEndpoint = "https://huggingface.co";

    std::string endpoint = defaultEndpoint;
    // Access token, sent only to `endpoint` and never printed or logged.
    std::optional<std::string> token;
    long connectTimeoutSeconds = 15;
    // A transfer that receives nothing for this long is abandoned (and resumes on the next attempt).
    long stallTimeoutSeconds = 30;
    // A file transfer that breaks off (connection reset, stall) is asked for again from where it
    // stopped, up to this many times in a row without new bytes, after a pause that starts at
    // `retryPause` and doubles each time; then the download fails and the next one resumes.
    int transferRetries = 4;
    std::chrono::milliseconds retryPause{1000};
    // Once *cancel is true, a request under way ends within about a second (also one that waits
    // for a connection or an answer) with HubError of kind Cancelled; a partial file stays and
    // resumes next time. Not owned; may be null.
    const std::atomic<bool>* cancel = nullptr;

    // Defaults, with ONDREL_HUB_ENDPOINT and ONDREL_HUB_TOKEN from the environment where set.
    static HubOptions fromEnvironment();
};

}  // namespace hub
