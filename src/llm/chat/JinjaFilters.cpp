// The filters chat templates use, with jinja2's behaviour.
#include "llm/chat/JinjaBuiltins.h"

#include "llm/chat/JinjaArithmetic.h"
#include "llm/chat/JinjaContext.h"
#include "llm/chat/JinjaLimits.h"
#include "llm/chat/JinjaPythonText.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace llm::jinja {

namespace {

// Looks up a dotted attribute path ("function.name") the way jinja2's
// attribute-based filters do.
Value attributePath(const Value& item, const std::string& path)
{
    // Walks the path one part at a time. A missing last part gives Undefined, but a missing
    // earlier part raises, because the next getItem looks into an undefined value.
    Value v = item;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // A part made only of digits becomes an integer key, so "content.0.text" takes element 0
        // of a list instead of looking for a key "0".
        bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit);
        v = numeric ? getItem(v, Value(static_cast<int64_t>(std::stoll(part)))) : getItem(v, Value(part));
        if (dot == std::string::npos)
            return v;
        start = dot + 1;
    }
}

// Test arguments after `skip` leading ones: select(seq, "equalto", 3).
CallArgs rest(const CallArgs& args, size_t skip)
{
    CallArgs out;
    for (size_t i = skip; i < args.positional.size(); ++i)
        out.positional.push_back(args.positional[i]);
    out.named = args.named;
    return out;
}

// Shared by select, reject, selectattr and rejectattr. `keep` is the test outcome that keeps an
// item: true for the select forms, false for the reject forms. The output holds the whole items in
// input order, even when only an attribute was tested.
List selectItems(const Value& input, CallArgs& args, bool byAttribute, bool keep)
{
    List out;
    // With an attribute, position 0 is its path and the test name moves to position 1. In
    // selectattr("role", "equalto", "user") the test is "equalto" and testArgs holds just "user".
    size_t first = byAttribute ? 1 : 0;
    std::string attr = byAttribute ? args.get(0, "attr").str() : "";
    Value test = args.positional.size() > first ? args.positional[first] : Value();
    CallArgs testArgs = rest(args, first + 1);
    // Keyword arguments belong to the filter itself (such as `attr`) and are not handed on to the
    // test.
    testArgs.named.clear();
    for (const Value& item : input.items()) {
        Value subject = byAttribute ? attributePath(item, attr) : item;
        // Without a test name the item passes by its truthiness.
        bool passed = test.isUndefined() ? subject.truthy() : applyTest(test.str(), subject, testArgs);
        if (passed == keep)
            out.push_back(item);
    }
    return out;
}

// `width` spaces, none for a negative width.
std::string spaces(int64_t width, const char* what)
{
    if (width <= 0)
        return {};
    // The size is checked before the string is allocated, since the width comes from the template.
    checkTextSize(static_cast<size_t>(width), what);
    return std::string(static_cast<size_t>(width), ' ');
}

Value::JsonStyle jsonStyle(const CallArgs& args)
{
    Value::JsonStyle style;
    Value indent = args.get(0, "indent", nullptr);
    if (!indent.isNone()) {
        style.hasIndent = true;
        // With an indent a line break follows each separator, so a space after the comma would be
        // left at the end of the line. An explicit `separators` is read later and overrides this.
        style.itemSeparator = ",";
        style.indent = indent.isNumber() ? spaces(indent.asInt(), "the indent of tojson") : indent.str();
    }
    Value separators = args.get(1, "separators", nullptr);
    // Anything other than a list of two is ignored and leaves the separators as they are.
    if (separators.isList() && separators.asList().size() == 2) {
        style.itemSeparator = separators.asList()[0].str();
        style.keySeparator = separators.asList()[1].str();
    }
    style.sortKeys = args.get(2, "sort_keys", false).truthy();
    return style;
}

// The int filter's conversion. "42" gives 42, " 3.9 " gives 3, and "12abc" gives the fallback, as
// do NaN and values that are neither numbers nor strings.
Value toInt(const Value& v, const Value& fallback)
{
    if (v.kind() == Value::Kind::Float && std::isnan(v.asDouble()))
        return fallback;
    if (v.isNumber())
        return v.asInt();
    if (v.isString()) {
        std::string s = pythonStrip(v.asString(), Value(), true, true);
        size_t used = 0;
        try {
            int64_t n = std::stoll(s, &used, 10);
            // stoll stops at the first character it can't use, so the whole text has to be
            // consumed. "3.9" yields 3 with one of three characters used and goes on to the float
            // attempt below. An integer too long for stoll throws, is caught, and goes the same
            // way.
            if (used == s.size())
                return n;
        } catch (const std::exception&) { }
        // Not an integer: Python's int(float(s)), which fails for a value beyond 64 bits.
        used = 0;
        auto d = parseDouble(s, used);
        if (d && used == s.size() && !s.empty())
            return std::isnan(*d) ? fallback : Value(floatToInt(*d));
    }
    return fallback;
}

// Works in a single pass over the input, so the ampersands it writes are not escaped again: "<b> &
// c" becomes "&lt;b&gt; &amp; c".
std::string htmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Runs a str method as a filter on the input's text, so non-strings are converted first. The
// result of boundMethod is dereferenced unchecked: `method` has to be a name it knows for strings.
Value callStringMethod(const std::string& method, const Value& input)
{
    CallArgs none;
    return boundMethod(Value(input.str()), method)->asFunction()(none);
}

}  // namespace

// Compares the name against one branch after another, each reading its arguments by position or
// keyword with a default. `map` calls back into this function for the filter it is given, so a
// filter added here works inside map too.
Value applyFilter(const std::string& name, const Value& v, CallArgs& args)
{
    if (name == "default" || name == "d") {
        bool boolean = args.get(1, "boolean", false).truthy();
        // Only an undefined value is replaced unless `boolean` is set: ""|default("x") stays
        // empty, while ""|default("x", true) gives "x".
        if (v.isUndefined() || (boolean && !v.truthy()))
            return args.get(0, "default_value", "");
        return v;
    }
    if (name == "safe")
        return v;
    if (name == "string")
        return v.str();
    if (name == "trim")
        return pythonStrip(v.str(), args.get(0, "chars"), true, true);
    if (name == "upper" || name == "lower" || name == "title" || name == "capitalize")
        return callStringMethod(name, v);
    if (name == "length" || name == "count")
        return v.length();
    if (name == "tojson") {
        std::string json = v.toJson(jsonStyle(args));
        // The text is charged to the render's total of built bytes, so a loop that keeps building
        // large strings is stopped even if it outputs none of them.
        Context::spendBytes(json.size());
        return json;
    }
    if (name == "escape" || name == "e" || name == "forceescape")
        return htmlEscape(v.str());
    if (name == "list")
        return v.items();
    if (name == "items") {
        // An undefined input acts as an empty mapping, so a loop over it runs zero times. Other
        // values that are not mappings raise.
        if (v.isUndefined())
            return List{};
        if (!v.isDict())
            throw TemplateError("TypeError: Can only get item pairs from a mapping.");
        return v.asDict()->pairs();
    }
    if (name == "first" || name == "last") {
        List items = v.items();
        // An empty sequence gives an undefined value carrying this message instead of raising
        // here, so `default` can still replace it.
        if (items.empty())
            return Value::undefined("No " + name + " item, sequence was empty.");
        return name == "first" ? items.front() : items.back();
    }
    if (name == "join") {
        Value attribute = args.get(1, "attribute", nullptr);
        std::string separator = args.get(0, "d", "").str();
        std::string out;
        bool first = true;
        for (const Value& item : v.items()) {
            std::string text = (attribute.isNone() ? item : attributePath(item, attribute.str())).str();
            // Adds up the separator and the text before appending, so a result over the limit
            // raises before it is built. The first item counts no separator.
            checkTextSize(out.size() + (first ? 0 : separator.size()) + text.size(), "a joined string");
            out += (first ? "" : separator) + text;
            first = false;
        }
        Context::spendBytes(out.size());
        return out;
    }
    if (name == "replace") {
        // Without a numeric count, -1 is passed, which in Python's str.replace means no limit.
        Value countArg = args.get(2, "count", nullptr);
        return pythonReplace(v.str(), args.get(0, "old").str(), args.get(1, "new").str(),
                             countArg.isNumber() ? countArg.asInt() : -1);
    }
    if (name == "int")
        return toInt(v, args.get(0, "default", int64_t{0}));
    if (name == "float") {
        if (v.isNumber())
            return v.asDouble();
        try {
            size_t used = 0;
            std::string s = pythonStrip(v.str(), Value(), true, true);
            auto d = parseDouble(s, used);
            // The whole trimmed text has to be a number: "1.5" converts, "1.5x" gives the default.
            if (d && used == s.size())
                return *d;
        } catch (const std::exception&) { }
        return args.get(0, "default", 0.0);
    }
    if (name == "abs") {
        // Comes before the type check so that an undefined input is reported as undefined and not
        // as a bad operand type.
        v.requireDefined();
        if (!v.isNumber())
            throw TemplateError("TypeError: bad operand type for abs(): '" + v.typeName() + "'");
        // Floats and integers keep their kind. Negating by checkedSubtract makes -2^63 raise,
        // because its positive counterpart does not fit in 64 bits.
        return v.kind() == Value::Kind::Float ? Value(std::fabs(v.asDouble()))
                                              : Value(v.asInt() < 0 ? checkedSubtract(0, v.asInt()) : v.asInt());
    }
    if (name == "round") {
        // Shifts the wanted digits in front of the decimal point, rounds there and shifts back:
        // 3.14159 with precision 2 becomes 314.159, then 314, then 3.14.
        double scale = std::pow(10.0, static_cast<double>(args.get(0, "precision", int64_t{0}).asInt()));
        std::string method = args.get(1, "method", "common").str();
        double x = v.asDouble() * scale;
        // In the default rounding mode nearbyint takes halves to the even neighbour, as Python's
        // round does: 2.5 gives 2 and 3.5 gives 4.
        double r = method == "ceil" ? std::ceil(x) : method == "floor" ? std::floor(x) : std::nearbyint(x);
        return r / scale;
    }
    if (name == "select" || name == "reject")
        return selectItems(v, args, false, name == "select");
    if (name == "selectattr" || name == "rejectattr")
        return selectItems(v, args, true, name == "selectattr");
    if (name == "map") {
        List out;
        // Position 99 is far past the arguments a call would have, so `attribute` and `default`
        // are in effect keyword-only. Position 0 belongs to the other form, map("filter name",
        // ...).
        Value attribute = args.get(99, "attribute");
        if (!attribute.isUndefined()) {
            Value fallback = args.get(99, "default");
            for (const Value& item : v.items()) {
                Value x = attributePath(item, attribute.str());
                // The default stands in for an undefined attribute only; a none or empty one is
                // kept.
                out.push_back(x.isUndefined() && !fallback.isUndefined() ? fallback : x);
            }
            return out;
        }
        if (args.positional.empty())
            throw TemplateError("FilterArgumentError: map requires a filter argument");
        std::string filter = args.positional[0].str();
        // What follows the filter name goes to that filter for each item, keywords included:
        // map("replace", "a", "b") calls replace with "a" and "b".
        CallArgs filterArgs = rest(args, 1);
        for (const Value& item : v.items())
            out.push_back(applyFilter(filter, item, filterArgs));
        return out;
    }
    if (name == "unique") {
        List out;
        for (const Value& item : v.items()) {
            // Each item is compared with the ones kept so far, which is quadratic work when all
            // differ. Charging the number of kept items up front lets the step limit stop a huge
            // list. The first of equal items stays: [3, 1, 3, 2] gives [3, 1, 2].
            Context::spend(static_cast<int64_t>(out.size()));
            if (std::none_of(out.begin(), out.end(), [&](const Value& o) { return o == item; }))
                out.push_back(item);
        }
        return out;
    }
    if (name == "reverse") {
        if (v.isString()) {
            // Reverses code points instead of bytes, which would tear multi-byte UTF-8 characters
            // apart.
            std::u32string s = toCodePoints(v.asString());
            return fromCodePoints(std::u32string(s.rbegin(), s.rend()));
        }
        List items = v.items();
        std::reverse(items.begin(), items.end());
        return items;
    }
    if (name == "sort") {
        List items = v.items();
        bool reverse = args.get(0, "reverse", false).truthy();
        bool caseSensitive = args.get(1, "case_sensitive", false).truthy();
        Value attribute = args.get(2, "attribute", nullptr);
        // The sort key is the item or its attribute, with strings lowercased (ASCII letters only)
        // unless case_sensitive is set. It is worked out anew for both sides of each comparison;
        // the items themselves are not changed.
        auto key = [&](const Value& item) {
            Value k = attribute.isNone() ? item : attributePath(item, attribute.str());
            return (!caseSensitive && k.isString()) ? Value(asciiLower(k.asString())) : k;
        };
        std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
            // Counting each comparison makes a long sort subject to the render's limits, and a
            // TemplateError can therefore leave the sort midway. `items` is a local list, so
            // nothing else sees a partial order.
            Context::spend(1);
            // A reversed sort swaps the operands and does not reverse the finished list, so items
            // with equal keys keep their input order both ways, as in Python.
            return reverse ? key(b).compare(key(a)) < 0 : key(a).compare(key(b)) < 0;
        });
        return items;
    }
    if (name == "min" || name == "max") {
        List items = v.items();
        if (items.empty())
            return Value::undefined("No aggregated item, sequence was empty.");
        auto best = items[0];
        // For min the item has to be less than the best so far; for max it has to be neither less
        // nor equal. On a tie the earlier item stays: in max of [2, 5, 5] the first 5 wins.
        for (const Value& item : items)
            if ((name == "min") == (item.compare(best) < 0) && !(item == best))
                best = item;
        return best;
    }
    if (name == "sum") {
        Value attribute = args.get(0, "attribute", nullptr);
        // The start value is also the result for an empty sequence.
        Value total = args.get(1, "start", int64_t{0});
        for (const Value& item : v.items()) {
            Value x = attribute.isNone() ? item : attributePath(item, attribute.str());
            if (!x.isNumber() || !total.isNumber())
                throw TemplateError("TypeError: sum of non-numbers");
            // The total stays an exact, overflow-checked integer until a float turns up, and is a
            // float from then on: 1, 2, 0.5 gives 1, 3, 3.5.
            total = (x.kind() == Value::Kind::Float || total.kind() == Value::Kind::Float)
                ? Value(total.asDouble() + x.asDouble())
                : Value(checkedAdd(total.asInt(), x.asInt()));
        }
        return total;
    }
    if (name == "indent") {
        // A number gives that many spaces; any other value is used as the padding text itself.
        Value width = args.get(0, "width", int64_t{4});
        std::string pad = width.isNumber() ? spaces(width.asInt(), "the indent") : width.str();
        bool first = args.get(1, "first", false).truthy(), blank = args.get(2, "blank", false).truthy();
        std::string s = v.str(), out;
        size_t start = 0;
        bool firstLine = true;
        while (true) {
            size_t nl = s.find('\n', start);
            std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            // The first line follows `first` alone. Later lines are padded if they hold more than
            // whitespace, or if `blank` is set. "a\n\nb" with width 2 becomes "a\n\n  b".
            bool indentIt = firstLine ? first : (blank || !pythonStrip(line, Value(), true, true).empty());
            checkTextSize(out.size() + (indentIt ? pad.size() : 0) + line.size() + 1, "an indented string");
            out += (indentIt ? pad : "") + line;
            // Leaves before adding a newline, so the result has exactly as many newlines as the
            // input.
            if (nl == std::string::npos)
                break;
            out += '\n';
            start = nl + 1;
            firstLine = false;
        }
        Context::spendBytes(out.size());
        return out;
    }
    if (name == "wordcount")
        return static_cast<int64_t>(callStringMethod("split", v).asList().size());
    if (name == "attr")
        return getAttribute(v, args.get(0, "name").str());
    if (name == "dictsort") {
        if (!v.isDict())
            throw TemplateError("TypeError: dictsort needs a mapping");
        // Sorts a copy, so the mapping keeps its own order. Keys compare without regard to ASCII
        // case, and the stable sort leaves keys that differ only in case in their original order.
        auto entries = v.asDict()->entries;
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return asciiLower(a.first) < asciiLower(b.first); });
        List pairs;
        for (const auto& [key, value] : entries)
            pairs.emplace_back(List{Value(key), value});
        return pairs;
    }
    throw TemplateError("TemplateAssertionError: No filter named '" + name + "'.");
}

}  // namespace llm::jinja
