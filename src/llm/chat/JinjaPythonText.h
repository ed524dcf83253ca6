#pragma once

#include "llm/chat/JinjaValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace llm::jinja {

// Python str helpers of the renderer: its filters, methods and operators, and the value's own
// text (repr).
bool isPythonSpace(char32_t c);  // str.isspace()
// str.upper() and str.lower() of the ASCII letters; other characters stay as they are.
std::string asciiUpper(std::string s);
std::string asciiLower(std::string s);
std::string pythonStrip(const std::string& s, const Value& chars, bool left, bool right);
// A decimal floating-point number at the start of s, read the same in every
// C locale (std::stod follows the application's decimal separator). `used`
// gets the characters read; none read gives nothing.
std::optional<double> parseDouble(std::string_view s, size_t& used);
std::string formatFloat(double d);  // Python repr of a float
std::string quotedRepr(const std::string& s);  // Python repr of a str
// Python str.replace(old, new, count); a negative count replaces every occurrence.
std::string pythonReplace(const std::string& s, const std::string& from, const std::string& to, int64_t count);
std::u32string toCodePoints(const std::string& s);
std::string fromCodePoints(const std::u32string& s);

}  // namespace llm::jinja
