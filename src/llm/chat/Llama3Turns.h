#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

// One turn of a conversation: "system", "user" or "assistant", and its text.
struct ChatTurn {
    std::string role;
    std::string content;

    bool operator==(const ChatTurn&) const = default;
};

// The turns of a prompt written in the Llama 3 instruct format:
//   <|begin_of_text|>, then each turn as <|start_header_id|>ROLE<|end_header_id|>\n\nTEXT<|eot_id|>,
//   ending in an open <|start_header_id|>assistant<|end_header_id|>\n\n for the reply.
// A turn's text runs to the next <|eot_id|> that opens another well-formed header (or the
// final one), so a text holding the markers by themselves stays whole. Absent when the prompt
// is not in that form. A model whose vocabulary lacks those markers is given these turns
// through its own chat template instead of reading the markers as plain text.
std::optional<std::vector<ChatTurn>> splitLlama3Prompt(std::string_view prompt);

}  // namespace llm
