#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace server {

// Parses a request body as JSON, refusing (ApiError 400) text that is not JSON, that is not
// UTF-8, or whose arrays and objects nest deeper than maxDepth: the parse stops at the first
// level too deep, before it builds anything below it.
nlohmann::json parseJsonBody(std::string_view body, int maxDepth);

}  // namespace server
