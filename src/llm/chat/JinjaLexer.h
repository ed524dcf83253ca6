#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace llm::jinja {

struct Token {
    enum class Type { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Operator, End };
    Type type;
    std::string text;  // text, name, operator, or the string literal's value
    int64_t intValue = 0;
    double floatValue = 0;
    int line = 1;
};

// Splits a template into text and tag tokens, applying the whitespace rules
// of the hub's renderer: trim_blocks, lstrip_blocks, "-" and "+" markers,
// and dropping one trailing newline of the source.
std::vector<Token> tokenize(const std::string& source);

}  // namespace llm::jinja
