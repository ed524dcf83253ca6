#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace llm {

// A token named in tokenizer_config.json ("bos_token", "eos_token", ...): a string, or an object
// whose "content" is one. Nothing for a key that is missing or holds something else. Read by the
// tokenizer for its special tokens and by the chat template for the names it renders.
inline std::optional<std::string> namedToken(const nlohmann::json& config, const char* key)
{
    auto it = config.find(key);
    if (it == config.end())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
        return (*it)["content"].get<std::string>();
    return std::nullopt;
}

}  // namespace llm
