/*
 * Finds a model's chat template, compiles it once and renders conversations with it. load gathers
 * the template and the special tokens from the model folder into one JSON object, and fromConfig
 * turns that into a ChatTemplate; the public constructor takes the source and tokens directly. A
 * model without a template still loads, and only render refuses it. Compile and render failures
 * leave as llm::Error with a common prefix.
 */
#include "llm/chat/ChatTemplate.h"

#include "llm/Error.h"
#include "llm/ModelFile.h"
#include "llm/TokenizerConfig.h"
#include "llm/chat/JinjaLimits.h"
#include "llm/chat/JinjaTemplate.h"
#include "llm/chat/JinjaValue.h"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <ctime>

#include <locale.h>

namespace llm {

namespace {

std::shared_ptr<const jinja::Template> compile(const std::string& source)
{
    try {
        return std::make_shared<const jinja::Template>(source);
    } catch (const std::exception& e) {
        throw Error(std::string("chat template error: ") + e.what());
    }
}

// strftime_now formats as Python does in the hub's tooling: in the C locale
// ("15 Dec 2026"), whatever locale the application has set.
locale_t cLocale()
{
    // Made once, on first use, and kept for the life of the process; initialising a local static
    // is thread-safe.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// strftime returns 0 both for an empty result and for one that does not fit its buffer: a
// character added to the format tells the two apart, and the buffer doubles until the whole
// result fits or would pass the renderer's bound on a text.
std::string formatDate(std::string format, const std::tm& date)
{
    // Without a NUL find returns npos, and min keeps the full length.
    format.resize(std::min(format.size(), format.find('\0')));  // strftime reads up to a NUL
    format += '.';
    constexpr std::size_t largest = jinja::limits::kMaxTextBytes + 2;  // the text, the '.' and a NUL
    // For "%d %b %Y" the format has 9 characters with the dot, so the first buffer is 256 + 72 =
    // 328 bytes and the next 656. The cap on both makes the last attempt exactly the largest size,
    // which the test below relies on to end the loop.
    for (std::size_t size = std::min(largest, 256 + format.size() * 8);; size = std::min(largest, size * 2)) {
        std::string out(size, '\0');
        const std::size_t n = strftime_l(out.data(), out.size(), format.c_str(), &date, cLocale());
        if (n > 0) {
            // The count includes the added '.' but not the NUL, so one less is the real result; a
            // count of 1 means an empty text.
            out.resize(n - 1);
            return out;
        }
        if (size == largest)
            throw jinja::textTooLong("the result of strftime_now");
    }
}

}  // namespace

ChatTemplate ChatTemplate::fromConfig(const nlohmann::json& config)
{
    ChatTemplate chat;
    if (!config.is_object())
        throw Error("tokenizer_config.json is not a JSON object");
    // A token the config does not name is left out, so render sets no variable for it.
    for (const char* key : {"bos_token", "eos_token", "unk_token", "pad_token"})
        if (auto text = namedToken(config, key))
            chat.specialTokens_.emplace_back(key, *text);
    auto it = config.find("chat_template");
    // No template is not an error at this point; specialTokens_ is already filled.
    if (it == config.end() || it->is_null())
        return chat;
    if (it->is_string()) {
        chat.template_ = compile(it->get<std::string>());
    } else if (it->is_array()) {
        // The loop runs to the end, so of several entries named "default" the last one counts.
        // Each of them is compiled, and a broken one throws.
        for (const auto& named : *it)
            if (named.is_object() && named.contains("name") && named["name"] == "default" &&
                named.contains("template") && named["template"].is_string())
                chat.template_ = compile(named["template"].get<std::string>());
        if (!chat.template_)
            throw Error("the model has several chat templates and none is named \"default\"");
    } else {
        throw Error("chat_template in tokenizer_config.json is neither a string nor a list");
    }
    return chat;
}

ChatTemplate ChatTemplate::load(const std::filesystem::path& modelDir)
{
    // Starts as an empty object, so a folder without tokenizer_config.json can still take its
    // template from a separate file.
    nlohmann::json config = nlohmann::json::object();
    auto path = modelDir / "tokenizer_config.json";
    if (std::filesystem::exists(path)) {
        try {
            config = nlohmann::json::parse(modelfile::read(path, modelfile::kMaxSmallFileBytes));
        } catch (const std::exception&) {
            rethrowWithContext("invalid tokenizer_config.json");
        }
        // Checked before the assignments below, because indexing an array or a number with a
        // string key throws a JSON error.
        if (!config.is_object())
            throw Error("tokenizer_config.json is not a JSON object");
    }
    // Newer repositories keep the template in a file of its own, which then
    // takes the place of the config's.
    if (auto file = modelDir / "chat_template.jinja"; std::filesystem::exists(file)) {
        // The raw text becomes a JSON string, which fromConfig then handles like a template from
        // the config. This file wins when chat_template.json exists too.
        config["chat_template"] = modelfile::read(file, modelfile::kMaxSmallFileBytes);
    } else if (auto json = modelDir / "chat_template.json"; std::filesystem::exists(json)) {
        try {
            // at() throws when the key is missing or the content is no object, so both end in the
            // message below. The value may be a string or a list of named templates, as in the
            // config.
            config["chat_template"] =
                nlohmann::json::parse(modelfile::read(json, modelfile::kMaxSmallFileBytes)).at("chat_template");
        } catch (const std::exception&) {
            rethrowWithContext("invalid chat_template.json");
        }
    }
    return fromConfig(config);
}

ChatTemplate::ChatTemplate(const std::string& source, std::optional<std::string> bosToken,
                           std::optional<std::string> eosToken)
    : template_(compile(source))
{
    if (bosToken)
        specialTokens_.emplace_back("bos_token", *bosToken);
    if (eosToken)
        specialTokens_.emplace_back("eos_token", *eosToken);
}

std::string ChatTemplate::render(const nlohmann::ordered_json& messages, bool addGenerationPrompt,
                                 const std::optional<std::tm>& today) const
{
    if (!template_)
        throw Error("the model has no chat template");
    // A given date makes the output repeatable; otherwise the local time of this call is used.
    std::tm date{};
    if (today) {
        date = *today;
    } else {
        std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        localtime_r(&now, &date);
    }
    std::unordered_map<std::string, jinja::Value> variables;
    variables["add_generation_prompt"] = addGenerationPrompt;
    // Set to null instead of left out, so a template finds both names defined.
    variables["tools"] = nullptr;
    variables["documents"] = nullptr;
    for (const auto& [name, text] : specialTokens_)
        variables[name] = text;
    // The function holds its own copy of the date, so all its calls within one rendering agree.
    variables["strftime_now"] = jinja::Value(jinja::Function(
        [date](jinja::CallArgs& args) -> jinja::Value { return formatDate(args.get(0, "format").str(), date); }));
    try {
        // Converted inside the try, so that messages which cannot be turned into template values
        // are reported with the same prefix as a rendering failure.
        variables["messages"] = jinja::Value::fromJson(messages);
        return template_->render(std::move(variables));
    } catch (const std::exception& e) {
        throw Error(std::string("chat template error: ") + e.what());
    }
}

}  // namespace llm
