// Value::toJson: the tojson filter's writer, with Python json.dumps's separators and indents.
#include "llm/chat/JinjaValue.h"

#include "llm/chat/JinjaPythonText.h"

#include <cmath>
#include <cstdio>

namespace llm::jinja {

namespace {

void writeJsonString(std::string& out, const std::string& s)
{
    out += '"';
    // Read as unsigned, because UTF-8 bytes could be negative as plain char and would then pass
    // for control characters below.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

}  // namespace

std::string Value::toJson(const JsonStyle& style) const
{
    std::string out;
    writeJson(out, style, 0);
    return out;
}

// Appends the value to `out` and recurses for lists and dicts. `level` is the nesting depth of
// this value: its members are indented one step deeper, its closing bracket at `level`. With a
// two-space indent, {"a": [1]} puts "a" after two spaces, 1 after four and "]" after two.
void Value::writeJson(std::string& out, const JsonStyle& style, int level) const
{
    auto newline = [&](int depth) {
        out += '\n';
        for (int i = 0; i < depth; ++i)
            out += style.indent;
    };
    switch (kind()) {
    case Kind::None: out += "null"; return;
    case Kind::Bool: out += asBool() ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(std::get<int64_t>(v_)); return;
    case Kind::Float: {
        double d = std::get<double>(v_);
        // These three names are what Python's json.dumps writes, though standard JSON has no such
        // numbers.
        out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : formatFloat(d);
        return;
    }
    case Kind::String: writeJsonString(out, asString()); return;
    case Kind::List: {
        const auto& list = asList();
        // Returns before any line break is written, so an empty list stays "[]" even with an
        // indent.
        if (list.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i)
                out += style.itemSeparator;
            if (style.hasIndent)
                newline(level + 1);
            list[i].writeJson(out, style, level + 1);
            // Checked after each element, at each level of nesting, so writing stops soon after
            // the limit is passed and not only once the whole value is done.
            checkTextSize(out.size(), "the JSON text of a list");
        }
        if (style.hasIndent)
            newline(level);
        out += ']';
        return;
    }
    case Kind::Dict: {
        // A copy, so that sorting the keys leaves the dict's own order alone.
        auto entries = asDict()->entries;
        if (entries.empty()) {
            out += "{}";
            return;
        }
        // std::string compares bytes as unsigned, which for UTF-8 is code point order, the order
        // Python sorts strings in.
        if (style.sortKeys)
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i)
                out += style.itemSeparator;
            if (style.hasIndent)
                newline(level + 1);
            writeJsonString(out, entries[i].first);
            out += style.keySeparator;
            entries[i].second.writeJson(out, style, level + 1);
            checkTextSize(out.size(), "the JSON text of a dict");
        }
        if (style.hasIndent)
            newline(level);
        out += '}';
        return;
    }
    default: throw TemplateError("TypeError: Object of type " + typeName() + " is not JSON serializable");
    }
}

}  // namespace llm::jinja
