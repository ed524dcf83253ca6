#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace llm {

namespace jinja {
class Template;
}

// The chat template a model repository ships in tokenizer_config.json, with
// the special tokens it is rendered with. Rendering follows the hub's Python
// tooling: the variables are `messages`, `add_generation_prompt`, `tools` and
// `documents` (both none), `bos_token`/`eos_token` (and `unk_token`,
// `pad_token`) when the config names them, plus the globals
// `raise_exception` and `strftime_now`.
class ChatTemplate {
public:
    // From the config object of tokenizer_config.json. `chat_template` may be
    // a string or a list of named templates (the one named "default" is used);
    // without it the ChatTemplate has no template.
    static ChatTemplate fromConfig(const nlohmann::json& config);
    // Reads <dir>/tokenizer_config.json; a chat_template.jinja (or
    // chat_template.json) beside it replaces the config's template. No
    // template anywhere gives a ChatTemplate without one.
    static ChatTemplate load(const std::filesystem::path& modelDir);
    ChatTemplate(const std::string& source, std::optional<std::string> bosToken, std::optional<std::string> eosToken);

    bool hasTemplate() const { return template_ != nullptr; }

    // `messages` is a JSON array of message objects. `today` fixes what
    // strftime_now formats (default: the local time at the call). Raises
    // llm::Error with the template's message when rendering fails.
    std::string render(const nlohmann::ordered_json& messages, bool addGenerationPrompt,
                       const std::optional<std::tm>& today = std::nullopt) const;

private:
    ChatTemplate() = default;
    std::shared_ptr<const jinja::Template> template_;
    std::vector<std::pair<std::string, std::string>> specialTokens_;  // variable name -> text
};

}  // namespace llm
