#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Values of the chat-template renderer. They behave like the Python objects a
// template sees under jinja2: None, bool, int, float, str, list, dict (in
// insertion order), callables, and jinja2's default Undefined.
namespace llm::jinja {

// Raised while rendering; the renderer turns it into an llm::Error.
class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Value;
using List = std::vector<Value>;
struct Dict;
struct CallArgs;
using Function = std::function<Value(CallArgs&)>;

struct Undefined {
    std::string hint;  // what was missing, for the error message
};

class Value {
public:
    enum class Kind { Undefined, None, Bool, Int, Float, String, List, Dict, Function };

    Value()
        : v_(Undefined{})
    { }
    Value(std::nullptr_t)
        : v_(nullptr)
    { }
    Value(bool b)
        : v_(b)
    { }
    Value(int i)
        : v_(int64_t{i})
    { }
    Value(int64_t i)
        : v_(i)
    { }
    Value(double d)
        : v_(d)
    { }
    Value(std::string s)
        : v_(std::move(s))
    { }
    Value(const char* s)
        : v_(std::string(s))
    { }
    // Containers measure their nesting and raise TemplateError past
    // limits::kMaxNesting, so that printing, comparing and freeing a value
    // never recurse deeper than that.
    Value(List list);
    Value(std::shared_ptr<Dict> dict);
    Value(Function f)
        : v_(std::make_shared<Function>(std::move(f)))
        , holdsReference_(true)
    { }
    static Value undefined(std::string hint)
    {
        Value v;
        v.v_ = Undefined{std::move(hint)};
        return v;
    }
    static Value fromJson(const nlohmann::ordered_json& json);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isUndefined() const { return kind() == Kind::Undefined; }
    bool isNone() const { return kind() == Kind::None; }
    bool isString() const { return kind() == Kind::String; }
    bool isList() const { return kind() == Kind::List; }
    bool isDict() const { return kind() == Kind::Dict; }
    bool isNumber() const { return kind() == Kind::Int || kind() == Kind::Float || kind() == Kind::Bool; }

    bool asBool() const { return std::get<bool>(v_); }
    int64_t asInt() const;  // int or bool
    double asDouble() const;  // any number
    const std::string& asString() const { return std::get<std::string>(v_); }
    const List& asList() const { return *std::get<std::shared_ptr<List>>(v_); }
    const std::shared_ptr<Dict>& asDict() const { return std::get<std::shared_ptr<Dict>>(v_); }
    const Function& asFunction() const { return *std::get<std::shared_ptr<Function>>(v_); }
    const std::string& undefinedHint() const { return std::get<Undefined>(v_).hint; }

    // Raises jinja2's UndefinedError when this value is undefined.
    void requireDefined() const;

    // Levels of lists and dicts: 0 for a scalar, 1 for a list of scalars.
    int nesting() const;
    // Whether the value is or holds a namespace or a function, whose contents
    // may change or are not seen: a namespace may hold only plain values,
    // which keeps namespaces from holding themselves.
    bool holdsReference() const { return holdsReference_; }

    bool truthy() const;
    std::string str() const;  // Python str()
    std::string repr() const;  // Python repr()
    std::string typeName() const;  // Python type name, for error messages
    bool operator==(const Value& other) const;
    // Python ordering of numbers and of strings; raises TypeError otherwise.
    int compare(const Value& other) const;
    // Python len(): code points of a string, items of a list or dict.
    int64_t length() const;
    // What a for loop over the value visits; raises for values that are not iterable.
    List items() const;

    struct JsonStyle {
        std::string indent;  // empty: one line
        bool hasIndent = false;
        std::string itemSeparator = ", ";
        std::string keySeparator = ": ";
        bool sortKeys = false;
    };
    // Python json.dumps(value, ensure_ascii=False, ...).
    std::string toJson(const JsonStyle& style) const;

private:
    void writeJson(std::string& out, const JsonStyle& style, int level) const;
    void measure(const Value& item);

    std::variant<Undefined, std::nullptr_t, bool, int64_t, double, std::string, std::shared_ptr<List>,
                 std::shared_ptr<Dict>, std::shared_ptr<Function>>
        v_;
    int nesting_ = 0;
    bool holdsReference_ = false;
};

// A dict keeps its keys in insertion order, like Python's. A namespace() is a
// dict whose attributes `set` may assign.
struct Dict {
    std::vector<std::pair<std::string, Value>> entries;
    bool isNamespace = false;

    // The entries as [key, value] lists, in order (dict.items()).
    List pairs() const;
    int nesting = 1;  // of a namespace, kept up to date by set()

    const Value* find(const std::string& key) const;
    // On a namespace, raises TemplateError for a value that holds a reference
    // (see Value::holdsReference) or nests too deeply.
    void set(const std::string& key, Value value);
};

struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;

    // The argument at `index` or named `name`, or `fallback` when absent.
    Value get(size_t index, const char* name, Value fallback = Value()) const;
    // Raises TypeError when more than `count` positional arguments were given.
    void expectAtMost(size_t count, const char* function) const;
};

// The TemplateError of a string that would exceed limits::kMaxTextBytes.
TemplateError textTooLong(const std::string& what);
// Raises textTooLong(what) when `bytes` exceed limits::kMaxTextBytes.
void checkTextSize(size_t bytes, const char* what);
// Raises TemplateError when `items` exceed limits::kMaxListItems.
void checkListSize(size_t items);

}  // namespace llm::jinja
