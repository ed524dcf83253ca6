// Attribute and item lookup, the methods of str, dict and list, and the tests.
#include "llm/chat/JinjaBuiltins.h"

#include "llm/chat/JinjaContext.h"
#include "llm/chat/JinjaPythonText.h"

#include <algorithm>

namespace llm::jinja {

namespace {

// Only ASCII letters count, tested byte by byte, so a byte of a multi-byte UTF-8 character is not
// a letter here.
bool isAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Two modes share one limit, and a negative maxSplit means no limit. Without a separator, a run of
// whitespace is one gap and leaves no empty parts, so " a  b " gives ["a", "b"] and a blank string
// gives an empty list. With a separator every match cuts, so "a,,b" gives ["a", "", "b"] and an
// empty string gives one empty part.
List splitText(const std::string& s, const Value& separator, int64_t maxSplit)
{
    List parts;
    if (separator.isUndefined() || separator.isNone()) {
        // Decoded first, because isPythonSpace has to see whole characters rather than UTF-8
        // bytes.
        std::u32string text = toCodePoints(s);
        size_t i = 0;
        while (true) {
            while (i < text.size() && isPythonSpace(text[i]))
                ++i;
            if (i >= text.size())
                break;
            if (maxSplit >= 0 && static_cast<int64_t>(parts.size()) == maxSplit) {
                size_t end = text.size();
                while (end > i && isPythonSpace(text[end - 1]))
                    --end;
                parts.emplace_back(fromCodePoints(text.substr(i, end - i)));
                break;
            }
            size_t start = i;
            while (i < text.size() && !isPythonSpace(text[i]))
                ++i;
            checkListSize(parts.size() + 1);
            parts.emplace_back(fromCodePoints(text.substr(start, i - start)));
        }
        return parts;
    }
    std::string sep = separator.str();
    // An empty separator would match without moving start forward, and the loop below would not
    // end.
    if (sep.empty())
        throw TemplateError("ValueError: empty separator");
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        // The limit is compared with the parts already cut. For "a,b,c" with maxSplit 1, "a" is
        // stored first; the next pass finds one part and returns the rest, "b,c", uncut.
        if (at == std::string::npos || (maxSplit >= 0 && static_cast<int64_t>(parts.size()) == maxSplit)) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        // Counts this part and the tail that the return above still has to add.
        checkListSize(parts.size() + 2);
        parts.emplace_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

// Backs both startswith and endswith. A list passes if one of its items matches, so an empty list
// gives false; any other value that is not a string is a TypeError.
bool affix(const std::string& s, const Value& candidates, bool prefix)
{
    auto one = [&](const Value& v) {
        const std::string& a = v.str();
        // Has to come before the suffix comparison, where s.size() - a.size() would wrap around
        // for a longer candidate.
        if (a.size() > s.size())
            return false;
        return prefix ? s.compare(0, a.size(), a) == 0 : s.compare(s.size() - a.size(), a.size(), a) == 0;
    };
    if (candidates.isList())
        return std::any_of(candidates.asList().begin(), candidates.asList().end(), one);
    if (!candidates.isString())
        throw TemplateError(std::string("TypeError: ") + (prefix ? "startswith" : "endswith") +
                            " first arg must be str or a tuple of str, not " + candidates.typeName());
    return one(candidates);
}

// Gives back a callable bound to the string, or nullopt for an unknown name, which lets
// getAttribute go on to its undefined result. Each closure keeps its own copy of s, because s is a
// reference into a value that may be gone by the time the template makes the call.
std::optional<Value> stringMethod(const std::string& s, const std::string& name)
{
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        bool left = name != "rstrip", right = name != "lstrip";
        return Value(Function(
            [s, left, right](CallArgs& a) -> Value { return pythonStrip(s, a.get(0, "chars"), left, right); }));
    }
    if (name == "split")
        return Value(Function([s](CallArgs& a) -> Value {
            // A maxsplit that is not a number, such as None, falls back to -1, which splitText
            // takes as no limit.
            Value max = a.get(1, "maxsplit", int64_t{-1});
            return splitText(s, a.get(0, "sep"), max.isNumber() ? max.asInt() : -1);
        }));
    if (name == "startswith" || name == "endswith") {
        bool prefix = name == "startswith";
        return Value(Function([s, prefix](CallArgs& a) -> Value { return affix(s, a.get(0, "prefix"), prefix); }));
    }
    if (name == "upper")
        return Value(Function([s](CallArgs&) -> Value { return asciiUpper(s); }));
    if (name == "lower")
        return Value(Function([s](CallArgs&) -> Value { return asciiLower(s); }));
    if (name == "title" || name == "capitalize") {
        bool title = name == "title";
        return Value(Function([s, title](CallArgs&) -> Value {
            std::string out = s;
            bool start = true;
            // The two differ only in when start is set again: title restarts after each
            // non-letter, capitalize does not restart. "hELLO wORLD" becomes "Hello World" with
            // title and "Hello world" with capitalize.
            for (char& c : out) {
                c = start ? asciiUpper(std::string(1, c))[0] : asciiLower(std::string(1, c))[0];
                start = title ? !isAsciiAlpha(c) : false;
            }
            return out;
        }));
    }
    if (name == "replace")
        return Value(Function([s](CallArgs& a) -> Value {
            Value count = a.get(2, "count", nullptr);
            return pythonReplace(s, a.get(0, "old").str(), a.get(1, "new").str(),
                                 count.isNumber() ? count.asInt() : -1);
        }));
    if (name == "find")
        return Value(Function([s](CallArgs& a) -> Value {
            // The search yields a byte offset, but templates index by character, so the length of
            // the text before the match is returned. In "né!" the "!" is at byte 3, and the result
            // is 2.
            size_t at = s.find(a.get(0, "sub").str());
            if (at == std::string::npos)
                return int64_t{-1};
            return Value(s.substr(0, at)).length();
        }));
    if (name == "count")
        return Value(Function([s](CallArgs& a) -> Value {
            std::string sub = a.get(0, "sub").str();
            // An empty needle fits before each character and at the end, so "ab" gives 3. It also
            // has to be handled apart because the loop below would not advance by a zero size.
            if (sub.empty())
                return Value(s).length() + 1;
            int64_t n = 0;
            // Resuming after the whole match counts without overlap: "aaaa" holds "aa" twice, not
            // three times.
            for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size()))
                ++n;
            return n;
        }));
    if (name == "join")
        return Value(Function([s](CallArgs& a) -> Value {
            std::string out;
            bool first = true;
            for (const Value& item : a.get(0, "iterable").items()) {
                if (!item.isString())
                    throw TemplateError("TypeError: sequence item: expected str instance, " + item.typeName() +
                                        " found");
                // Checked before the append, so an oversized result is refused before it is built.
                // The separator is counted from the second item on.
                checkTextSize(out.size() + (first ? 0 : s.size()) + item.asString().size(), "a joined string");
                out += (first ? "" : s) + item.asString();
                first = false;
            }
            return out;
        }));
    if (name == "isdigit" || name == "isalpha" || name == "isspace")
        return Value(Function([s, name](CallArgs&) -> Value {
            if (s.empty())
                return false;
            for (char32_t c : toCodePoints(s)) {
                // The c < 128 test must precede the cast: U+0141 cut down to a char would become
                // 0x41, an "A". Digits and letters are ASCII only, while whitespace follows
                // isPythonSpace.
                bool ok = name == "isdigit" ? (c >= '0' && c <= '9')
                    : name == "isalpha"     ? (c < 128 && isAsciiAlpha(static_cast<char>(c)))
                                            : isPythonSpace(c);
                if (!ok)
                    return false;
            }
            return true;
        }));
    return std::nullopt;
}

std::optional<Value> dictMethod(const std::shared_ptr<Dict>& d, const std::string& name)
{
    // A namespace offers no methods, so a variable stored in it under a name like "items" stays
    // reachable through getAttribute.
    if (d->isNamespace)
        return std::nullopt;
    if (name == "items")
        return Value(Function([d](CallArgs&) -> Value { return d->pairs(); }));
    if (name == "keys")
        return Value(Function([d](CallArgs&) -> Value { return Value(d).items(); }));
    if (name == "values")
        return Value(Function([d](CallArgs&) -> Value {
            List values;
            for (const auto& entry : d->entries)
                values.push_back(entry.second);
            return values;
        }));
    if (name == "get")
        return Value(Function([d](CallArgs& a) -> Value {
            Value key = a.get(0, "key");
            // A key that is not a string finds nothing and yields the default, which is None
            // unless the caller passes one.
            const Value* found = key.isString() ? d->find(key.asString()) : nullptr;
            return found ? *found : a.get(1, "default", nullptr);
        }));
    return std::nullopt;
}

// Names of the list and dict methods that change their object. boundMethod refuses them, so a
// template cannot alter such values through a method call.
bool isMutator(const std::string& name)
{
    static const char* const names[] = {"append", "extend",  "insert", "pop",        "remove", "clear",
                                        "sort",   "reverse", "update", "setdefault", "popitem"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

std::optional<Value> boundMethod(const Value& object, const std::string& name)
{
    // Raised on the lookup itself, before the call and before dict keys are tried. A dict entry
    // named "update" is therefore read as d["update"], since getItem goes straight to the entries.
    if ((object.isList() || object.isDict()) && isMutator(name))
        throw TemplateError("SecurityError: access to attribute '" + name + "' of '" + object.typeName() +
                            "' object is unsafe.");
    if (object.isString())
        return stringMethod(object.asString(), name);
    if (object.isDict())
        return dictMethod(object.asDict(), name);
    return std::nullopt;
}

// Methods win over dict keys, so d.items is the method even when the dict has an "items" key. A
// missing name yields an undefined value that carries the message, which lets tests such as "is
// defined" work on it; going one step further from that value meets the requireDefined check.
Value getAttribute(const Value& object, const std::string& name)
{
    object.requireDefined();
    if (auto method = boundMethod(object, name))
        return *method;
    if (object.isDict())
        if (const Value* found = object.asDict()->find(name))
            return *found;
    std::string owner = object.isNone() ? "None" : std::string("'") + object.typeName() + " object'";
    return Value::undefined(owner + " has no attribute '" + name + "'");
}

// For a dict only the entries count, so d["items"] does not reach the method. Other objects take
// integer positions, and a string key falls back to attribute lookup, so text["strip"] is the same
// as text.strip.
Value getItem(const Value& object, const Value& key)
{
    object.requireDefined();
    if (object.isDict()) {
        if (key.isString()) {
            if (const Value* found = object.asDict()->find(key.asString()))
                return *found;
        }
        return Value::undefined("'dict object' has no attribute " + key.repr());
    }
    if ((object.isList() || object.isString()) && key.isNumber() && key.kind() != Value::Kind::Float) {
        int64_t n = object.length();
        int64_t i = key.asInt();
        // Negative positions count from the end: with 5 elements, -1 becomes 4, while -6 becomes
        // -1 and ends as undefined below.
        if (i < 0)
            i += n;
        if (i < 0 || i >= n)
            return Value::undefined(std::string("'") + object.typeName() + " object' has no element " + key.repr());
        if (object.isList())
            return object.asList()[i];
        // Positions are characters, so the whole UTF-8 string is decoded for each lookup; indexing
        // a long text in a loop costs its full length every time.
        return fromCodePoints(std::u32string(1, toCodePoints(object.asString())[i]));
    }
    if (key.isString())
        return getAttribute(object, key.asString());
    return Value::undefined(std::string("'") + object.typeName() + " object' has no element " + key.repr());
}

// Tests accept an undefined v by default, because "defined" and "undefined" must be able to look
// at it; a test that needs a real value has to ask for it itself, as the number tests do.
bool applyTest(const std::string& name, const Value& v, CallArgs& args)
{
    using K = Value::Kind;
    // Fetched on demand, so tests without an argument do not ask for one.
    auto arg = [&] { return args.get(0, "other"); };
    if (name == "defined")
        return !v.isUndefined();
    if (name == "undefined")
        return v.isUndefined();
    if (name == "none")
        return v.isNone();
    if (name == "boolean")
        return v.kind() == K::Bool;
    if (name == "true")
        return v.kind() == K::Bool && v.asBool();
    if (name == "false")
        return v.kind() == K::Bool && !v.asBool();
    if (name == "integer")
        return v.kind() == K::Int;
    if (name == "float")
        return v.kind() == K::Float;
    if (name == "number")
        return v.isNumber();
    if (name == "string")
        return v.isString();
    if (name == "mapping")
        return v.isDict() && !v.asDict()->isNamespace;
    if (name == "iterable")
        return v.isUndefined() || v.isString() || v.isList() || v.isDict();
    if (name == "sequence")
        return v.isUndefined() || v.isString() || v.isList() || v.isDict();
    if (name == "callable")
        return v.kind() == K::Function;
    // Identity rather than equality: lists must share storage and dicts must be the same object.
    // Of the rest only None, undefined and equal booleans match, so two equal strings give false.
    if (name == "sameas") {
        Value o = arg();
        if (v.isList() && o.isList())
            return &v.asList() == &o.asList();
        if (v.isDict() && o.isDict())
            return v.asDict() == o.asDict();
        return v.kind() == o.kind() && (v.isNone() || v.isUndefined() || (v.kind() == K::Bool && v == o));
    }
    if (name == "eq" || name == "equalto" || name == "==")
        return v == arg();
    if (name == "ne" || name == "!=")
        return !(v == arg());
    if (name == "lt" || name == "lessthan" || name == "<")
        return v.compare(arg()) < 0;
    if (name == "le" || name == "<=")
        return v.compare(arg()) <= 0;
    if (name == "gt" || name == "greaterthan" || name == ">")
        return v.compare(arg()) > 0;
    if (name == "ge" || name == ">=")
        return v.compare(arg()) >= 0;
    if (name == "in") {
        Value container = args.get(0, "seq");
        // A value that is not a string is simply not in a string here, whereas the "in" operator
        // raises a TypeError for it.
        if (container.isString())
            return v.isString() && container.asString().find(v.asString()) != std::string::npos;
        for (const Value& item : container.items())
            if (item == v)
                return true;
        return false;
    }
    if (name == "odd" || name == "even" || name == "divisibleby") {
        v.requireDefined();
        if (!v.isNumber())
            throw TemplateError("TypeError: the '" + name + "' test needs a number");
        int64_t n = v.asInt();
        // Compared with 0 rather than 1 because the remainder keeps the sign of n: -3 % 2 is -1.
        if (name == "odd")
            return n % 2 != 0;
        if (name == "even")
            return n % 2 == 0;
        int64_t d = args.get(0, "num").asInt();
        if (d == 0)
            throw TemplateError("ZeroDivisionError: integer division or modulo by zero");
        return d == -1 || n % d == 0;  // n % -1 overflows for the smallest n
    }
    // Compares the text with its converted form, so text without letters, such as "123", passes
    // both this test and "upper".
    if (name == "lower")
        return v.str() == asciiLower(v.str());
    if (name == "upper")
        return v.str() == asciiUpper(v.str());
    if (name == "escaped")
        return false;
    throw TemplateError("TemplateAssertionError: No test named '" + name + "'.");
}

}  // namespace llm::jinja
