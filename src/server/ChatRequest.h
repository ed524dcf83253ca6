#pragma once

#include "llm/chat/Llama3Turns.h"
#include "server/RequestLimits.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// A POST /v1/chat/completions body, decoded and checked. Roles are "system", "user" and
// "assistant" ("developer", OpenAI's newer name for the system role, reads as "system"); a
// content given as an array of text parts is their texts joined by newlines. Fields that
// would change what the client gets back and that this server cannot honour (several
// choices, tools, a response format other than text, log probabilities, logit biases,
// non-text parts) are refused with a 400 naming the field; fields that change nothing a
// client can rely on (user, metadata, store, penalties, ...) are ignored.
struct ChatRequest {
    std::string model;
    std::vector<llm::ChatTurn> messages;
    bool stream = false;
    bool includeUsage = false;  // stream_options.include_usage
    // max_completion_tokens, else max_tokens; absent: up to the end of the context.
    std::optional<std::int64_t> maxTokens;
    // The app's sampling unless the request says otherwise; top_p 0 means the most likely
    // token, as temperature 0 does.
    float temperature = 0.6f;
    float topP = 1.0f;
    std::optional<std::uint64_t> seed;
    std::vector<std::string> stop;

    // Throws ApiError (400) with the offending field as its param.
    static ChatRequest decode(std::string_view body, const RequestLimits& limits = {});
};

}  // namespace server
