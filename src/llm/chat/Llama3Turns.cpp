/*
 * Recovers the turns of an already rendered prompt by peeling markers off the front of a view.
 * splitLlama3Prompt checks the opening marker, then alternates between headerAt, which recognises
 * one role header, and a search for the end marker that closes that turn's text. It succeeds at an
 * assistant header with nothing after it; any other shape gives nullopt.
 */
#include "llm/chat/Llama3Turns.h"

namespace llm {
namespace {

constexpr std::string_view kBegin = "<|begin_of_text|>";
constexpr std::string_view kHeaderOpen = "<|start_header_id|>";
constexpr std::string_view kHeaderClose = "<|end_header_id|>\n\n";
constexpr std::string_view kEnd = "<|eot_id|>";

// The role of a well-formed header at the start of `text`, and the header's length.
std::optional<std::pair<std::string, std::size_t>> headerAt(std::string_view text)
{
    if (text.substr(0, kHeaderOpen.size()) != kHeaderOpen)
        return std::nullopt;
    for (std::string_view role : {"system", "user", "assistant"}) {
        const std::string_view rest = text.substr(kHeaderOpen.size());
        // The order of the two tests matters: substr throws when its start lies past the end, and
        // the first match proves that rest is at least role.size() long.
        if (rest.substr(0, role.size()) == role && rest.substr(role.size(), kHeaderClose.size()) == kHeaderClose)
            return std::make_pair(std::string(role), kHeaderOpen.size() + role.size() + kHeaderClose.size());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<ChatTurn>> splitLlama3Prompt(std::string_view prompt)
{
    if (prompt.substr(0, kBegin.size()) != kBegin)
        return std::nullopt;
    std::string_view rest = prompt.substr(kBegin.size());
    std::vector<ChatTurn> turns;
    while (true) {
        const auto header = headerAt(rest);
        if (!header)
            return std::nullopt;
        rest.remove_prefix(header->second);
        if (rest.empty())  // the open header of the reply
            return header->first == "assistant" ? std::optional(turns) : std::nullopt;
        std::size_t end = rest.find(kEnd);
        // An end marker with no header behind it belongs to the text: in "a<|eot_id|>b<|eot_id|>"
        // followed by a header, the first marker is passed over and the content is "a<|eot_id|>b".
        while (end != std::string_view::npos && !headerAt(rest.substr(end + kEnd.size())))
            end = rest.find(kEnd, end + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        turns.push_back({header->first, std::string(rest.substr(0, end))});
        rest.remove_prefix(end + kEnd.size());
    }
}

}  // namespace llm
