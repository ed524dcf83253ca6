#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

namespace server {

// A failed request as the OpenAI clients read it: an HTTP status and the body
//   {"error": {"message": ..., "type": ..., "param": ..., "code": ...}}
// Thrown by the request decoders and the handlers; the server turns it into its answer. The
// message is written for the person who reads the client's exception: it names the field and
// what was wrong, never echoes a key, and holds only valid UTF-8.
class ApiError : public std::exception {
public:
    ApiError(int status, std::string message, std::string type, std::optional<std::string> param = {},
             std::optional<std::string> code = {});

    // 400: the request says something this server cannot or will not do.
    static ApiError invalidRequest(std::string message, std::optional<std::string> param = {},
                                   std::optional<std::string> code = {});
    // 500: a fault of the server while handling a valid request.
    static ApiError serverError(std::string message);

    int status() const { return status_; }
    const std::string& message() const { return message_; }
    const std::string& type() const { return type_; }
    const std::optional<std::string>& param() const { return param_; }
    const std::optional<std::string>& code() const { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

    nlohmann::json toJson() const;
    // toJson() as text, any byte that is not UTF-8 replaced.
    std::string body() const;

private:
    int status_ = 500;
    std::string message_;
    std::string type_;
    std::optional<std::string> param_;
    std::optional<std::string> code_;
};

// JSON text of a value, with bytes that are not valid UTF-8 replaced by U+FFFD instead of
// throwing: every answer the server writes goes through it.
std::string jsonText(const nlohmann::json& value);

}  // namespace server
