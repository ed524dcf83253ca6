#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 helpers shared by the tokenizer and the chat-template renderer.
namespace llm::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t cp);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start a valid sequence.
size_t validSequenceLength(std::string_view s, size_t i);

// Decodes the valid sequence of `length` bytes at s[i].
char32_t decodeAt(std::string_view s, size_t i, size_t length);

// Returns the text with every ill-formed sequence replaced by U+FFFD, one per
// maximal subpart (the way Python's errors="replace" does it).
std::string sanitize(std::string_view s);

// True when the whole text is well-formed UTF-8.
bool isValid(std::string_view s);

}  // namespace llm::utf8
