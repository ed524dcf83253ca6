#pragma once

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

    // Defaults, with ONDREL_HUB_ENDPOINT and ONDREL_HUB_TOKEN from the environment where set.
    static HubOptions fromEnvironment();
};

} // namespace hub
