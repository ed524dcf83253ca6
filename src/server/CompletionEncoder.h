#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace server {

// Tokens a completion read and wrote; cachedTokens of the prompt were already read by an
// earlier request (OpenAI's usage.prompt_tokens_details.cached_tokens).
struct Usage {
    std::size_t promptTokens = 0;
    std::size_t completionTokens = 0;
    std::size_t cachedTokens = 0;

    nlohmann::json toJson() const;
};

// The bodies of one chat completion, in the field names and framing the OpenAI clients read:
// the whole completion ("object": "chat.completion"), or its stream of chunks
// ("chat.completion.chunk"), each sent as a server-sent event "data: {...}\n\n" and closed by
// "data: [DONE]\n\n". Every body of one completion has the same id, creation time and model.
class CompletionEncoder {
public:
    CompletionEncoder(std::string model, bool includeUsage);

    const std::string& id() const { return id_; }

    nlohmann::json completion(const std::string& text, const std::string& finishReason, const Usage& usage) const;
    // The first chunk: the assistant's role and empty content.
    nlohmann::json roleChunk() const;
    nlohmann::json contentChunk(const std::string& text) const;
    // The last chunk of the choice: an empty delta and why the reply ended.
    nlohmann::json finishChunk(const std::string& finishReason) const;
    // With include_usage, after the finish chunk: no choices, the usage.
    nlohmann::json usageChunk(const Usage& usage) const;

    static std::string event(const nlohmann::json& data);
    static std::string doneEvent();

private:
    nlohmann::json chunk(nlohmann::json delta, nlohmann::json finishReason) const;

    std::string id_;
    std::int64_t created_;
    std::string model_;
    bool includeUsage_;
};

}  // namespace server
