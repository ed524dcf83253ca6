/*
 * Implements the dynamic values a template works with, following Python's rules for truth,
 * equality, ordering, text and JSON. Lists and dicts sit behind shared pointers, and their Value
 * records on construction how deep they nest and whether they hold a reference such as a
 * namespace; Dict::set uses both to limit what a namespace may store. The recursive operations
 * rely on that depth limit, and the text writers also check their size as they grow. Helpers at
 * the end convert between UTF-8 and code points, strip strings and parse numbers. Errors are
 * raised as TemplateError with Python-style messages.
 */
#include "llm/chat/JinjaValue.h"

#include "llm/chat/JinjaContext.h"
#include "llm/chat/JinjaLimits.h"
#include "llm/tokenizer/Utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <locale.h>

namespace llm::jinja {

// The depth is one more than that of the deepest item and is computed once, from depths the items
// already carry, so no tree walk is needed. Refusing deep lists here bounds the recursion of
// repr(), writeJson() and the comparisons.
Value::Value(List list)
    : v_(std::make_shared<List>(std::move(list)))
{
    for (const Value& item : asList())
        measure(item);
    nesting_ += 1;
    if (nesting_ > limits::kMaxNesting)
        throw TemplateError("TemplateError: lists and dicts nested more than " + std::to_string(limits::kMaxNesting) +
                            " levels deep");
}

// The pointer must not be null. An ordinary dict is measured here and not again, so its entries
// should be in place before it is wrapped.
Value::Value(std::shared_ptr<Dict> dict)
    : v_(std::move(dict))
{
    const Dict& d = *asDict();
    // A namespace can gain entries after it is wrapped, so no depth is stored for it; nesting()
    // reads the current one from the Dict.
    if (d.isNamespace) {
        holdsReference_ = true;
        return;
    }
    for (const auto& entry : d.entries)
        measure(entry.second);
    nesting_ += 1;
    if (nesting_ > limits::kMaxNesting)
        throw TemplateError("TemplateError: lists and dicts nested more than " + std::to_string(limits::kMaxNesting) +
                            " levels deep");
}

void Value::measure(const Value& item)
{
    // Goes through nesting() rather than the field, so a namespace among the items counts with its
    // present depth.
    nesting_ = std::max(nesting_, item.nesting());
    holdsReference_ = holdsReference_ || item.holdsReference_;
}

int Value::nesting() const
{
    if (kind() == Kind::Dict && asDict()->isNamespace)
        return asDict()->nesting;
    return nesting_;
}

int64_t checkedAdd(int64_t a, int64_t b)
{
    int64_t r;
    // The builtin reports overflow through its return value, whereas a plain signed addition that
    // overflows is undefined behaviour in C++.
    if (__builtin_add_overflow(a, b, &r))
        throw TemplateError("OverflowError: integer too large for the template renderer (64 bits)");
    return r;
}

int64_t checkedSubtract(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        throw TemplateError("OverflowError: integer too large for the template renderer (64 bits)");
    return r;
}

int64_t checkedMultiply(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        throw TemplateError("OverflowError: integer too large for the template renderer (64 bits)");
    return r;
}

int64_t floatToInt(double d)
{
    if (std::isnan(d))
        throw TemplateError("ValueError: cannot convert float NaN to integer");
    // -2^63 and 2^63 are exact as doubles; everything in between truncates into range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw TemplateError("OverflowError: cannot convert float " + formatFloat(d) + " to a 64-bit integer");
    return static_cast<int64_t>(d);
}

// Returns the error instead of throwing it, so the throw statement stands at the caller. The shift
// by 20 turns bytes into whole MB.
TemplateError textTooLong(const std::string& what)
{
    return TemplateError("TemplateError: " + what + " would be longer than " +
                         std::to_string(limits::kMaxTextBytes >> 20) + " MB");
}

void checkTextSize(size_t bytes, const char* what)
{
    if (bytes > limits::kMaxTextBytes)
        throw textTooLong(what);
}

void checkListSize(size_t items)
{
    if (items > limits::kMaxListItems)
        throw TemplateError("TemplateError: a list would hold more than " + std::to_string(limits::kMaxListItems) +
                            " items");
}

Value Value::fromJson(const nlohmann::ordered_json& json)
{
    switch (json.type()) {
    case nlohmann::ordered_json::value_t::null: return nullptr;
    case nlohmann::ordered_json::value_t::boolean: return json.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return json.get<int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned: return static_cast<int64_t>(json.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float: return json.get<double>();
    case nlohmann::ordered_json::value_t::string: return json.get<std::string>();
    case nlohmann::ordered_json::value_t::array: {
        List list;
        for (const auto& item : json)
            list.push_back(fromJson(item));
        return list;
    }
    case nlohmann::ordered_json::value_t::object: {
        auto dict = std::make_shared<Dict>();
        // Entries are appended directly, which keeps the order of the JSON object and avoids the
        // key search of Dict::set(); the keys of a JSON object are already distinct.
        for (const auto& [key, item] : json.items())
            dict->entries.emplace_back(key, fromJson(item));
        return dict;
    }
    default: return nullptr;
    }
}

int64_t Value::asInt() const
{
    if (kind() == Kind::Bool)
        return asBool() ? 1 : 0;
    if (kind() == Kind::Float)
        return floatToInt(std::get<double>(v_));
    // std::get throws std::bad_variant_access for a kind that holds no integer, so callers check
    // for a number first.
    return std::get<int64_t>(v_);
}

double Value::asDouble() const
{
    if (kind() == Kind::Float)
        return std::get<double>(v_);
    return static_cast<double>(asInt());
}

void Value::requireDefined() const
{
    if (isUndefined())
        throw TemplateError("UndefinedError: " + undefinedHint());
}

// Follows Python: zero, empty strings and empty containers are false. NaN is true, because it
// compares unequal to 0.0.
bool Value::truthy() const
{
    switch (kind()) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return asBool();
    case Kind::Int: return std::get<int64_t>(v_) != 0;
    case Kind::Float: return std::get<double>(v_) != 0.0;
    case Kind::String: return !asString().empty();
    case Kind::List: return !asList().empty();
    case Kind::Dict: return !asDict()->entries.empty();
    case Kind::Function: return true;
    }
    return false;
}

std::string formatFloat(double d)
{
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    // The code below splits them into sign, digits and exponent and lays them out again in
    // Python's style.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string sci(buffer, end);
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    bool negative = mantissa[0] == '-';
    if (negative)
        mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    std::string out;
    // Plain notation covers exponents from -4 to 15. 0.00012 has digits 12 and exponent -4, giving
    // "0." + "000" + "12"; 1500 has digits 15 and exponent 3, so two zeros and ".0" follow; 12.5
    // has digits 125 and exponent 1, so the point goes after two digits.
    if (exponent >= -5 + 1 && exponent < 16) {
        if (exponent < 0) {
            out = "0." + std::string(-exponent - 1, '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char exp[16];
        // The exponent has a sign and at least two digits, so 1e16 prints as 1e+16 and 0.00001 as
        // 1e-05.
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp;
    }
    return negative ? "-" + out : out;
}

namespace {

std::string reprString(const std::string& s)
{
    // Double quotes are chosen only when the text has a single quote and no double one: it's
    // becomes "it's". With both present, single quotes are used and the inner ones are escaped.
    char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, do
    // not look like control characters and pass through unchanged.
    for (unsigned char c : s) {
        if (c == quote || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + quote;
}

void writeJsonString(std::string& out, const std::string& s)
{
    out += '"';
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
            // Other control characters may not stand raw in a JSON string. Non-ASCII text is kept
            // as UTF-8 instead of being escaped.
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

// The form used for output: a string stands bare and an undefined value vanishes. Inside a list or
// dict repr() takes over, so the string a prints as a, but a list holding it prints as ['a'].
std::string Value::str() const
{
    switch (kind()) {
    case Kind::Undefined: return "";
    case Kind::String: return asString();
    default: return repr();
    }
}

std::string Value::repr() const
{
    switch (kind()) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "None";
    case Kind::Bool: return asBool() ? "True" : "False";
    case Kind::Int: return std::to_string(std::get<int64_t>(v_));
    case Kind::Float: return formatFloat(std::get<double>(v_));
    case Kind::String: return reprString(asString());
    case Kind::List: {
        std::string out = "[";
        for (size_t i = 0; i < asList().size(); ++i) {
            out += (i ? ", " : "") + asList()[i].repr();
            // Checked after each item, not at the end: a list can hold the same large item many
            // times at little cost in memory, and its text would grow far beyond the value itself.
            checkTextSize(out.size(), "the text of a list");
        }
        return out + "]";
    }
    case Kind::Dict: {
        if (asDict()->isNamespace)
            return "<Namespace>";
        std::string out = "{";
        bool first = true;
        for (const auto& [key, value] : asDict()->entries) {
            out += (first ? "" : ", ") + reprString(key) + ": " + value.repr();
            checkTextSize(out.size(), "the text of a dict");
            first = false;
        }
        return out + "}";
    }
    case Kind::Function: return "<function>";
    }
    return "";
}

std::string Value::typeName() const
{
    switch (kind()) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::List: return "list";
    case Kind::Dict: return asDict()->isNamespace ? "Namespace" : "dict";
    case Kind::Function: return "function";
    }
    return "object";
}

bool Value::operator==(const Value& other) const
{
    if (isNumber() && other.isNumber()) {
        // Mixed numbers compare as doubles, so 1 equals 1.0; without a float the comparison is
        // exact on 64-bit integers.
        if (kind() == Kind::Float || other.kind() == Kind::Float)
            return asDouble() == other.asDouble();
        return asInt() == other.asInt();
    }
    if (kind() != other.kind())
        return false;
    switch (kind()) {
    case Kind::Undefined:
    case Kind::None: return true;
    case Kind::String: return asString() == other.asString();
    case Kind::List: return asList() == other.asList();
    case Kind::Dict: {
        const auto& a = asDict()->entries;
        const auto& b = other.asDict()->entries;
        if (a.size() != b.size())
            return false;
        // With equal sizes and distinct keys, finding every entry of one dict in the other is
        // enough, and the order of the entries does not matter. Each lookup scans the entries, so
        // the cost grows with the square of the size.
        for (const auto& [key, value] : a) {
            const Value* match = other.asDict()->find(key);
            if (!match || !(*match == value))
                return false;
        }
        return true;
    }
    // Functions are equal only when both values refer to the same function object.
    case Kind::Function: return &asFunction() == &other.asFunction();
    default: return false;
    }
}

int Value::compare(const Value& other) const
{
    requireDefined();
    other.requireDefined();
    if (isNumber() && other.isNumber()) {
        double a = asDouble(), b = other.asDouble();
        return a < b ? -1 : a > b ? 1 : 0;
    }
    // Compares bytes, which for valid UTF-8 gives the same order as comparing code points.
    if (isString() && other.isString())
        return asString().compare(other.asString()) < 0 ? -1 : asString() == other.asString() ? 0 : 1;
    if (isList() && other.isList()) {
        const auto& a = asList();
        const auto& b = other.asList();
        // The first unequal pair decides: [1, 2] comes before [1, 3]. Equal pairs are skipped
        // through ==, so items that have no order, such as two None values, do no harm. If one
        // list is a prefix of the other, the shorter comes first.
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (!(a[i] == b[i]))
                return a[i].compare(b[i]);
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }
    throw TemplateError("TypeError: '<' not supported between instances of '" + typeName() + "' and '" +
                        other.typeName() + "'");
}

int64_t Value::length() const
{
    switch (kind()) {
    case Kind::Undefined: return 0;
    case Kind::String: {
        int64_t n = 0;
        for (unsigned char c : asString())
            n += (c & 0xC0) != 0x80;
        return n;
    }
    case Kind::List: return static_cast<int64_t>(asList().size());
    case Kind::Dict: return static_cast<int64_t>(asDict()->entries.size());
    default: throw TemplateError("TypeError: object of type '" + typeName() + "' has no len()");
    }
}

// What a for loop would see, as a new list: the keys of a dict, the characters of a string, and
// nothing for an undefined value. The cost is reported to Context::spend() before the copy is
// made.
List Value::items() const
{
    switch (kind()) {
    case Kind::Undefined: return {};
    case Kind::List: Context::spend(static_cast<int64_t>(asList().size())); return asList();
    case Kind::Dict: {
        Context::spend(static_cast<int64_t>(asDict()->entries.size()));
        List keys;
        for (const auto& entry : asDict()->entries)
            keys.emplace_back(entry.first);
        return keys;
    }
    case Kind::String: {
        // A string needs this check because one byte can become a whole list item, so text of a
        // permitted size could still make too large a list.
        checkListSize(static_cast<size_t>(length()));
        Context::spend(length());
        List chars;
        for (char32_t c : toCodePoints(asString()))
            chars.emplace_back(fromCodePoints(std::u32string(1, c)));
        return chars;
    }
    default: throw TemplateError("TypeError: '" + typeName() + "' object is not iterable");
    }
}

std::string Value::toJson(const JsonStyle& style) const
{
    std::string out;
    writeJson(out, style, 0);
    return out;
}

void Value::writeJson(std::string& out, const JsonStyle& style, int level) const
{
    // Items go one level deeper than their container, and the closing bracket returns to the
    // container's own level.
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
        // JSON text in Python's style spells these NaN and Infinity, while formatFloat() would
        // give nan and inf.
        out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : formatFloat(d);
        return;
    }
    case Kind::String: writeJsonString(out, asString()); return;
    case Kind::List: {
        const auto& list = asList();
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
            // out holds the whole text so far, not just this list, so the limit applies to the
            // complete result at each depth.
            checkTextSize(out.size(), "the JSON text of a list");
        }
        if (style.hasIndent)
            newline(level);
        out += ']';
        return;
    }
    case Kind::Dict: {
        // A copy, so that sorting the keys leaves the shared dict in its original order.
        auto entries = asDict()->entries;
        if (entries.empty()) {
            out += "{}";
            return;
        }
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

// A linear search that returns null for a missing key. The pointer leads into entries, so do not
// keep it across a set(), which may overwrite or move the value.
const Value* Dict::find(const std::string& key) const
{
    for (const auto& entry : entries)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

void Dict::set(const std::string& key, Value value)
{
    if (isNamespace) {
        // Refusing references keeps a namespace from coming to hold itself, directly or through a
        // list. Such a cycle would have no finite depth, and shared pointers would not free it.
        if (value.holdsReference())
            throw TemplateError("TemplateError: a namespace can hold only plain values, not namespaces or "
                                "functions (nor lists or dicts holding them)");
        if (value.nesting() + 1 > limits::kMaxNesting)
            throw TemplateError("TemplateError: lists and dicts nested more than " +
                                std::to_string(limits::kMaxNesting) + " levels deep");
        // The extra 1 is the namespace's own level. The depth only grows: replacing a deep value
        // with a flat one does not lower it.
        nesting = std::max(nesting, value.nesting() + 1);
    }
    // An existing key is overwritten in place and keeps its position; a new one goes to the end,
    // as in a Python dict.
    for (auto& entry : entries)
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    entries.emplace_back(key, std::move(value));
}

// A keyword argument wins over a positional one at the same index; the fallback is returned when
// neither was passed.
Value CallArgs::get(size_t index, const char* name, Value fallback) const
{
    for (const auto& [key, value] : named)
        if (key == name)
            return value;
    if (index < positional.size())
        return positional[index];
    return fallback;
}

void CallArgs::expectAtMost(size_t count, const char* function) const
{
    // Counts positional arguments only; keyword arguments are not checked here.
    if (positional.size() > count)
        throw TemplateError(std::string("TypeError: ") + function + "() takes at most " + std::to_string(count) +
                            " arguments (" + std::to_string(positional.size()) + " given)");
}

std::u32string toCodePoints(const std::string& s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8::validSequenceLength(s, i);
        if (n == 0) {
            // A byte that starts no valid sequence becomes one replacement character and the scan
            // moves on by a single byte, so it cannot get stuck and resumes at the next valid
            // character.
            out += utf8::kReplacement;
            ++i;
        } else {
            out += utf8::decodeAt(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string fromCodePoints(const std::u32string& s)
{
    std::string out;
    for (char32_t c : s)
        utf8::append(out, c);
    return out;
}

// Wider than isspace() in the C locale: it also accepts the separators 0x1C to 0x1F, the no-break
// space and the other Unicode spaces.
bool isPythonSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
        (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

std::u32string pythonStripCodePoints(const std::u32string& text, const Value& chars, bool left, bool right)
{
    std::u32string set;
    bool whitespace = chars.isUndefined() || chars.isNone();
    if (!whitespace)
        set = toCodePoints(chars.str());
    // The characters form a set, not a prefix or suffix: stripping "ab" from "abbaXab" leaves "X".
    auto strip = [&](char32_t c) { return whitespace ? isPythonSpace(c) : set.find(c) != std::u32string::npos; };
    size_t begin = 0, end = text.size();
    if (left)
        while (begin < end && strip(text[begin]))
            ++begin;
    if (right)
        while (end > begin && strip(text[end - 1]))
            --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::string pythonStrip(const std::string& s, const Value& chars, bool left, bool right)
{
    // The in-place path below steps by whole sequences and needs valid UTF-8. Other input takes
    // the slower path, where invalid bytes come back as replacement characters.
    if (!utf8::isValid(s))
        return fromCodePoints(pythonStripCodePoints(toCodePoints(s), chars, left, right));
    // Valid UTF-8 (every string from JSON): strip in place, one code point at
    // a time from each end, without converting a long message's content.
    std::u32string set;
    bool whitespace = chars.isUndefined() || chars.isNone();
    if (!whitespace)
        set = toCodePoints(chars.str());
    auto strip = [&](char32_t c) { return whitespace ? isPythonSpace(c) : set.find(c) != std::u32string::npos; };
    size_t begin = 0, end = s.size();
    if (left)
        while (begin < end) {
            size_t n = utf8::validSequenceLength(s, begin);
            if (!strip(utf8::decodeAt(s, begin, n)))
                break;
            begin += n;
        }
    if (right)
        while (end > begin) {
            size_t start = end - 1;
            // Walks back over continuation bytes to the lead byte, so that the last character is
            // decoded whole. Stopping at begin keeps the scan out of what the left side already
            // stripped.
            while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
                --start;
            if (!strip(utf8::decodeAt(s, start, end - start)))
                break;
            end = start;
        }
    return s.substr(begin, end - begin);
}

std::optional<double> parseDouble(std::string_view s, size_t& used)
{
    size_t sign = !s.empty() && s[0] == '+' ? 1 : 0;  // from_chars takes only '-'
    // Once the '+' is skipped, from_chars would accept the '-', so "+-1" must be refused here.
    if (sign && s.size() > 1 && s[1] == '-')
        return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(s.data() + sign, s.data() + s.size(), d);
    if (ec == std::errc::invalid_argument)
        return std::nullopt;
    // Set only on success and includes a leading '+': for "+1.5x" it is 4. Whether leftover text
    // is an error is for the caller to decide.
    used = static_cast<size_t>(end - s.data());
    if (ec == std::errc::result_out_of_range) {
        // Past the range of double: Python gives inf (or 0 for a tiny value), as strtod does.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        std::string text(s.substr(0, used));
        d = strtod_l(text.c_str(), nullptr, cLocale);
    }
    return d;
}

}  // namespace llm::jinja
