/*
 * Builds the JSON bodies of one chat completion, whole or streamed, and frames them as server-sent
 * events. The constructor fixes the id, the creation time and the model, and the builders copy
 * them into each body without changing the object. The role, content and finish chunks go through
 * chunk(), while usageChunk() builds its own body because its choices are empty. event() then
 * turns a body into text for the wire.
 */
#include "server/CompletionEncoder.h"

#include "server/ApiError.h"

#include <chrono>
#include <random>

namespace server {

namespace {

std::string randomId()
{
    // One generator per thread, seeded at that thread's first call, so ids are drawn without a
    // lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string id = "chatcmpl-";
    // 24 hex digits after the 9-character prefix give an id of 33 characters.
    for (int i = 0; i < 24; ++i)
        id += digits[random() % 16];
    return id;
}

}  // namespace

nlohmann::json Usage::toJson() const
{
    return {{"prompt_tokens", promptTokens},
            {"completion_tokens", completionTokens},
            {"total_tokens", promptTokens + completionTokens},
            {"prompt_tokens_details", {{"cached_tokens", cachedTokens}}}};
}

CompletionEncoder::CompletionEncoder(std::string model, bool includeUsage)
    : id_(randomId())
    , created_(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count())
    , model_(std::move(model))
    , includeUsage_(includeUsage)
{ }

nlohmann::json CompletionEncoder::completion(const std::string& text, const std::string& finishReason,
                                             const Usage& usage) const
{
    // The extra brace pair around the choice makes "choices" an array holding one object; without
    // it the value would be the object itself.
    return {{"id", id_},
            {"object", "chat.completion"},
            {"created", created_},
            {"model", model_},
            {"choices",
             {{{"index", 0},
               {"message", {{"role", "assistant"}, {"content", text}}},
               {"logprobs", nullptr},
               {"finish_reason", finishReason}}}},
            {"usage", usage.toJson()}};
}

nlohmann::json CompletionEncoder::chunk(nlohmann::json delta, nlohmann::json finishReason) const
{
    nlohmann::json body = {
        {"id", id_},
        {"object", "chat.completion.chunk"},
        {"created", created_},
        {"model", model_},
        {"choices",
         {{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finishReason)}}}}};
    // With includeUsage_ the chunks built here carry a null usage, and the figures come in
    // usageChunk().
    if (includeUsage_)
        body["usage"] = nullptr;
    return body;
}

nlohmann::json CompletionEncoder::roleChunk() const
{
    return chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
}

nlohmann::json CompletionEncoder::contentChunk(const std::string& text) const
{
    return chunk({{"content", text}}, nullptr);
}

nlohmann::json CompletionEncoder::finishChunk(const std::string& finishReason) const
{
    // An explicit empty object, since a default-constructed json would be written as null.
    return chunk(nlohmann::json::object(), finishReason);
}

nlohmann::json CompletionEncoder::usageChunk(const Usage& usage) const
{
    return {{"id", id_},
            {"object", "chat.completion.chunk"},
            {"created", created_},
            {"model", model_},
            {"choices", nlohmann::json::array()},
            {"usage", usage.toJson()}};
}

std::string CompletionEncoder::event(const nlohmann::json& data)
{
    // The blank line ends the event, so the JSON must stay on one line.
    return "data: " + jsonText(data) + "\n\n";
}

std::string CompletionEncoder::doneEvent()
{
    return "data: [DONE]\n\n";
}

}  // namespace server
