#include "server/JsonBody.h"

#include "server/ApiError.h"

#include <string>

namespace server {

namespace {

struct TooDeep { };

}  // namespace

nlohmann::json parseJsonBody(std::string_view body, int maxDepth)
{
    if (body.empty())
        throw ApiError::invalidRequest("The request has no body: it must be a JSON object.");
    const nlohmann::json::parser_callback_t limitDepth = [maxDepth](int depth, nlohmann::json::parse_event_t event,
                                                                    nlohmann::json&) {
        // the depth of an object or array start is that of its container
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= maxDepth)
            throw TooDeep{};
        return true;
    };
    try {
        return nlohmann::json::parse(body.begin(), body.end(), limitDepth);
    } catch (const TooDeep&) {
        throw ApiError::invalidRequest("The request body nests arrays and objects more than " +
                                       std::to_string(maxDepth) + " levels deep.");
    } catch (const nlohmann::json::parse_error& error) {
        // The library's message quotes the bytes it read last, which need not be UTF-8.
        throw ApiError::invalidRequest("The request body is not valid JSON in UTF-8 (at byte " +
                                       std::to_string(error.byte) + ").");
    } catch (const nlohmann::json::exception&) {
        // a number beyond a double's range (1e400)
        throw ApiError::invalidRequest("The request body holds a number too large to read.");
    }
}

}  // namespace server
