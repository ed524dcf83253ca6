/*
 * Carries a failed request's status and details and renders them as the JSON error body. The two
 * factories fix the status and type for common cases; body() turns toJson() into text through
 * jsonText().
 */
#include "server/ApiError.h"

namespace server {

ApiError::ApiError(int status, std::string message, std::string type, std::optional<std::string> param,
                   std::optional<std::string> code)
    : status_(status)
    , message_(std::move(message))
    , type_(std::move(type))
    , param_(std::move(param))
    , code_(std::move(code))
{ }

ApiError ApiError::invalidRequest(std::string message, std::optional<std::string> param,
                                  std::optional<std::string> code)
{
    return ApiError(400, std::move(message), "invalid_request_error", std::move(param), std::move(code));
}

ApiError ApiError::serverError(std::string message)
{
    return ApiError(500, std::move(message), "server_error");
}

nlohmann::json ApiError::toJson() const
{
    // An absent param or code is written as null, so both keys are present in every error.
    const auto orNull = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    return {{"error", {{"message", message_}, {"type", type_}, {"param", orNull(param_)}, {"code", orNull(code_)}}}};
}

std::string ApiError::body() const
{
    return jsonText(toJson());
}

std::string jsonText(const nlohmann::json& value)
{
    // -1 gives compact text on one line, and false leaves valid non-ASCII characters unescaped.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace server
