/*
 * Implements the values a template computes with: building them from JSON, converting them to
 * text, comparing them, and visiting their contents. Containers are built from the inside out, and
 * each constructor derives its nesting level and reference flag from items that already carry
 * theirs. The limit enforced there bounds the recursion in repr and the comparisons. Lists, dicts
 * and functions sit behind shared pointers, so copies of a Value share one container. Namespaces
 * are the exception to measuring at construction: Dict::set checks and records their depth as they
 * change.
 */
#include "llm/chat/JinjaValue.h"

#include "llm/chat/JinjaArithmetic.h"
#include "llm/chat/JinjaContext.h"
#include "llm/chat/JinjaLimits.h"
#include "llm/chat/JinjaPythonText.h"

#include <algorithm>
#include <cmath>

namespace llm::jinja {

Value::Value(List list)
    : v_(std::make_shared<List>(std::move(list)))
{
    // Each item already knows its own depth, so one pass over the direct items is enough.
    for (const Value& item : asList())
        measure(item);
    // Adds this list's own level after taking the deepest item: [[1], 2] has items of depth 1 and
    // 0, so it gets 2. An empty list has depth 1.
    nesting_ += 1;
    if (nesting_ > limits::kMaxNesting)
        throw TemplateError("TemplateError: lists and dicts nested more than " + std::to_string(limits::kMaxNesting) +
                            " levels deep");
}

Value::Value(std::shared_ptr<Dict> dict)
    : v_(std::move(dict))
{
    // The pointer must not be null. A plain dict has to be filled before it is wrapped, because
    // entries added later do not change the depth stored here.
    const Dict& d = *asDict();
    // A namespace's contents can change after this point, so its depth is left to the Dict itself,
    // and the flag keeps it from being stored in another namespace.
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
    nesting_ = std::max(nesting_, item.nesting());
    // The flag spreads outward, so a list that holds a function deep inside is marked as well.
    holdsReference_ = holdsReference_ || item.holdsReference_;
}

int Value::nesting() const
{
    // Read from the shared Dict, so a depth raised by set() is seen through each Value that points
    // to it.
    if (kind() == Kind::Dict && asDict()->isNamespace)
        return asDict()->nesting;
    return nesting_;
}

TemplateError textTooLong(const std::string& what)
{
    return TemplateError("TemplateError: " + what + " would be longer than " +
                         std::to_string(limits::kMaxTextBytes >> 20) + " MB");
}

void checkTextSize(size_t bytes, const char* what)
{
    // A size exactly at the limit is accepted.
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
        // The items are collected first and wrapped on return, since the Value constructor
        // measures a finished list.
        for (const auto& item : json)
            list.push_back(fromJson(item));
        return list;
    }
    case nlohmann::ordered_json::value_t::object: {
        auto dict = std::make_shared<Dict>();
        // Entries are appended in the order of the JSON object, without a search for an equal key.
        for (const auto& [key, item] : json.items())
            dict->entries.emplace_back(key, fromJson(item));
        return dict;
    }
    // Covers the remaining JSON kinds, binary and discarded, which become None.
    default: return nullptr;
    }
}

int64_t Value::asInt() const
{
    // Bools count as numbers, as in Python. A value that is not a number makes std::get throw
    // std::bad_variant_access.
    if (kind() == Kind::Bool)
        return asBool() ? 1 : 0;
    if (kind() == Kind::Float)
        return floatToInt(std::get<double>(v_));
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

// Empty strings, lists and dicts are false, as are zero, None and undefined; a function is true.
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

std::string Value::str() const
{
    switch (kind()) {
    case Kind::Undefined: return "";
    case Kind::String: return asString();
    // Only a string at the top level is printed bare. Inside a list it goes through repr, so 'a'
    // prints as a but ['a'] keeps its quotes.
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
    case Kind::String: return quotedRepr(asString());
    case Kind::List: {
        std::string out = "[";
        for (size_t i = 0; i < asList().size(); ++i) {
            out += (i ? ", " : "") + asList()[i].repr();
            // Checked after each item, so building stops at the first one that takes the text past
            // the limit.
            checkTextSize(out.size(), "the text of a list");
        }
        return out + "]";
    }
    case Kind::Dict: {
        // Prints a fixed text without descending into the attributes.
        if (asDict()->isNamespace)
            return "<Namespace>";
        std::string out = "{";
        bool first = true;
        for (const auto& [key, value] : asDict()->entries) {
            out += (first ? "" : ", ") + quotedRepr(key) + ": " + value.repr();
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
    // Numbers are compared across kinds, so True, 1 and 1.0 are equal. Without a float the
    // comparison stays in int64_t, because a double cannot tell apart all integers above 2^53.
    if (isNumber() && other.isNumber()) {
        if (kind() == Kind::Float || other.kind() == Kind::Float)
            return asDouble() == other.asDouble();
        return asInt() == other.asInt();
    }
    // Values of different kinds are unequal rather than an error, unlike in compare().
    if (kind() != other.kind())
        return false;
    switch (kind()) {
    case Kind::Undefined:
    case Kind::None: return true;
    case Kind::String: return asString() == other.asString();
    // The vector comparison checks the sizes, then calls this operator for each pair of items.
    case Kind::List: return asList() == other.asList();
    case Kind::Dict: {
        const auto& a = asDict()->entries;
        const auto& b = other.asDict()->entries;
        // Order does not matter: {a: 1, b: 2} equals {b: 2, a: 1}. With equal sizes and distinct
        // keys, finding each key of one dict in the other is enough.
        if (a.size() != b.size())
            return false;
        for (const auto& [key, value] : a) {
            const Value* match = other.asDict()->find(key);
            if (!match || !(*match == value))
                return false;
        }
        return true;
    }
    // std::function has no equality of its own, so two values are equal only when they share the
    // same function object.
    case Kind::Function: return &asFunction() == &other.asFunction();
    default: return false;
    }
}

int Value::compare(const Value& other) const
{
    // Done first, so that an undefined operand raises UndefinedError instead of the TypeError
    // below.
    requireDefined();
    other.requireDefined();
    if (isNumber() && other.isNumber()) {
        double a = asDouble(), b = other.asDouble();
        return a < b ? -1 : a > b ? 1 : 0;
    }
    // Compares bytes as unsigned values, which for valid UTF-8 gives the same order as comparing
    // code points.
    if (isString() && other.isString())
        return asString().compare(other.asString()) < 0 ? -1 : asString() == other.asString() ? 0 : 1;
    if (isList() && other.isList()) {
        const auto& a = asList();
        const auto& b = other.asList();
        // The first unequal pair decides: [1, 2, 9] sorts before [1, 3] because 2 < 3. Later items
        // are not looked at, so their types do not matter. If no pair differs, the shorter list
        // comes first.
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

List Value::items() const
{
    switch (kind()) {
    case Kind::Undefined: return {};
    // The cost is charged to Context before the list is copied.
    case Kind::List: Context::spend(static_cast<int64_t>(asList().size())); return asList();
    case Kind::Dict: {
        Context::spend(static_cast<int64_t>(asDict()->entries.size()));
        List keys;
        // Iterating a dict visits its keys, as in Python; pairs() gives the values too.
        for (const auto& entry : asDict()->entries)
            keys.emplace_back(entry.first);
        return keys;
    }
    case Kind::String: {
        // Each character becomes a Value of its own, so the count is checked before any are built.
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

List Dict::pairs() const
{
    List out;
    for (const auto& [key, value] : entries)
        out.emplace_back(List{Value(key), value});
    return out;
}

const Value* Dict::find(const std::string& key) const
{
    // A linear scan, so the cost grows with the number of entries. The returned pointer is valid
    // only until entries changes, as adding a key may move the storage.
    for (const auto& entry : entries)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

void Dict::set(const std::string& key, Value value)
{
    // The checks come before any change, so a refused value leaves the namespace as it was.
    if (isNamespace) {
        if (value.holdsReference())
            throw TemplateError("TemplateError: a namespace can hold only plain values, not namespaces or "
                                "functions (nor lists or dicts holding them)");
        // The extra level is the namespace itself.
        if (value.nesting() + 1 > limits::kMaxNesting)
            throw TemplateError("TemplateError: lists and dicts nested more than " +
                                std::to_string(limits::kMaxNesting) + " levels deep");
        // Must run before value is moved from. The depth only grows: replacing a deep value with a
        // shallow one does not lower it.
        nesting = std::max(nesting, value.nesting() + 1);
    }
    for (auto& entry : entries)
        if (entry.first == key) {
            // An existing key keeps its place in the order and only its value changes.
            entry.second = std::move(value);
            return;
        }
    entries.emplace_back(key, std::move(value));
}

Value CallArgs::get(size_t index, const char* name, Value fallback) const
{
    // A named argument wins over a positional one when both are given.
    for (const auto& [key, value] : named)
        if (key == name)
            return value;
    if (index < positional.size())
        return positional[index];
    return fallback;
}

void CallArgs::expectAtMost(size_t count, const char* function) const
{
    // Named arguments are not counted.
    if (positional.size() > count)
        throw TemplateError(std::string("TypeError: ") + function + "() takes at most " + std::to_string(count) +
                            " arguments (" + std::to_string(positional.size()) + " given)");
}

}  // namespace llm::jinja
