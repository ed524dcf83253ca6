/*
 * Turns a JSON description into a flat list of stages, then cuts text by running it through them
 * in order, each stage cutting the pieces the one before it left. Unknown types and split
 * behaviours throw while the description is read, not when text is split. The pieces are views
 * into the caller's text or, where a space was put in front, into strings held by the Scratch.
 * Both must outlive the pieces, and the next split() with the same Scratch invalidates the latter.
 */
#include "llm/tokenizer/PreTokenizer.h"

#include "llm/Error.h"
#include "llm/tokenizer/SplitPattern.h"

#include <nlohmann/json.hpp>

namespace llm {

namespace {

// The split pattern ByteLevel uses when asked to split by itself (GPT-2).
constexpr const char* kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Digits: a number character is one of the Unicode categories Nd, Nl and No
// ("4", "٣", "Ⅻ", "½"), which is what \p{N} matches.
constexpr const char* kDigit = R"(\p{N})";
// Matches "2024" whole, where kDigit matches it as four separate digits.
constexpr const char* kDigitRun = R"(\p{N}+)";

// A missing key and an explicit null both give the fallback; a value of another type is an error
// rather than a silent default.
bool flag(const nlohmann::json& node, const char* key, bool fallback)
{
    auto it = node.find(key);
    if (it == node.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw Error(std::string("pre-tokenizer setting \"") + key + "\" is not true or false");
    return it->get<bool>();
}

}  // namespace

// Destroying a stage destroys its SplitPattern, which needs that type's full definition, included
// above.
PreTokenizer::PreTokenizer() = default;
PreTokenizer::~PreTokenizer() = default;
PreTokenizer::PreTokenizer(PreTokenizer&&) noexcept = default;
PreTokenizer& PreTokenizer::operator=(PreTokenizer&&) noexcept = default;

PreTokenizer PreTokenizer::fromJson(const nlohmann::json& node)
{
    PreTokenizer preTokenizer;
    // A null description gives no stages, and split() then returns the whole text as one piece.
    if (!node.is_null())
        preTokenizer.add(node);
    return preTokenizer;
}

void PreTokenizer::add(const nlohmann::json& node)
{
    if (!node.is_object() || !node.contains("type") || !node["type"].is_string())
        throw Error("a pre-tokenizer has no type");
    const std::string type = node["type"].get<std::string>();
    if (type == "Sequence") {
        auto it = node.find("pretokenizers");
        if (it == node.end() || !it->is_array())
            throw Error("a Sequence pre-tokenizer has no list of pre-tokenizers");
        // Children add their stages in list order, so nested sequences end up as one flat list.
        for (const auto& child : *it)
            add(child);
    } else if (type == "Split") {
        auto it = node.find("pattern");
        if (it == node.end() || !it->is_object())
            throw Error("a Split pre-tokenizer has no pattern");
        std::string pattern;
        // A Regex is preferred when both are given. A String is matched literally: "a.b" becomes
        // \Qa.b\E, in which the dot matches only a dot.
        if (it->contains("Regex") && (*it)["Regex"].is_string())
            pattern = (*it)["Regex"].get<std::string>();
        else if (it->contains("String") && (*it)["String"].is_string())
            pattern = "\\Q" + (*it)["String"].get<std::string>() + "\\E";  // a literal, quoted for PCRE2
        else
            throw Error("a Split pre-tokenizer's pattern is neither a Regex nor a String");
        // An absent behaviour counts as Isolated.
        if (node.value("behavior", "Isolated") != "Isolated" || flag(node, "invert", false))
            throw Error("only the Isolated split behaviour is supported");
        // The false is addPrefixSpace, which only a ByteLevel entry can turn on.
        stages_.push_back({false, std::make_unique<SplitPattern>(pattern)});
    } else if (type == "Digits") {
        stages_.push_back(
            {false, std::make_unique<SplitPattern>(flag(node, "individual_digits", false) ? kDigit : kDigitRun)});
    } else if (type == "ByteLevel") {
        // The mapping of bytes to characters is the vocabulary's business; the
        // pre-tokenizer only cuts.
        Stage stage;
        stage.addPrefixSpace = flag(node, "add_prefix_space", false);
        if (flag(node, "use_regex", true))
            stage.pattern = std::make_unique<SplitPattern>(kGpt2Pattern);
        // With neither a prefix nor a pattern the stage would pass each piece on unchanged, so it
        // is left out.
        if (stage.addPrefixSpace || stage.pattern)
            stages_.push_back(std::move(stage));
    } else {
        throw Error("unsupported pre-tokenizer \"" + type + "\"");
    }
}

void PreTokenizer::split(std::string_view text, std::vector<std::string_view>& pieces, Scratch& scratch) const
{
    pieces.clear();
    scratch.prefixed.clear();
    if (text.empty())
        return;
    pieces.push_back(text);
    for (const Stage& stage : stages_) {
        scratch.next.clear();
        for (std::string_view piece : pieces) {
            // Applies to each piece that reaches this stage, not only to the start of the text.
            // front() needs a non-empty piece, hence the early return for empty text.
            if (stage.addPrefixSpace && piece.front() != ' ') {
                // Pieces keep pointing into these strings while more are added, so the container
                // must not move its elements as it grows.
                std::string& prefixed = scratch.prefixed.emplace_back(1, ' ');
                prefixed += piece;
                piece = prefixed;
            }
            if (stage.pattern)
                stage.pattern->split(piece, scratch.next);
            else
                scratch.next.push_back(piece);
        }
        // The output becomes the next stage's input, and both vectors keep their memory for reuse.
        pieces.swap(scratch.next);
    }
}

}  // namespace llm
