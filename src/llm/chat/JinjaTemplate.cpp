/*
 * Binds parsing and rendering together. The constructor turns the source into a tree once;
 * render() then builds a fresh set of globals for each call, adds the caller's variables, runs the
 * tree against a new Context and hands back its output. Nothing is written to the Template, so one
 * render leaves no state in it for the next.
 */
#include "llm/chat/JinjaTemplate.h"

#include "llm/chat/JinjaContext.h"
#include "llm/chat/JinjaLimits.h"
#include "llm/chat/JinjaParser.h"

namespace llm::jinja {

Template::Template(const std::string& source)
    : body_(parse(tokenize(source)))
{ }

std::string Template::render(std::unordered_map<std::string, Value> variables) const
{
    Context::Scope globals;
    globals["raise_exception"] = Value(Function(
        [](CallArgs& args) -> Value { throw TemplateError("TemplateError: " + args.get(0, "message").str()); }));
    globals["namespace"] = Value(Function([](CallArgs& args) -> Value {
        auto ns = std::make_shared<Dict>();
        // Must be set before the first set() call, which applies its checks on namespace values
        // only when the flag is on. Keyword arguments come last and so replace equal keys from the
        // dict.
        ns->isNamespace = true;
        if (!args.positional.empty() && args.positional[0].isDict())
            for (const auto& [key, value] : args.positional[0].asDict()->entries)
                ns->set(key, value);
        for (const auto& [key, value] : args.named)
            ns->set(key, value);
        return ns;
    }));
    globals["dict"] = Value(Function([](CallArgs& args) -> Value {
        auto dict = std::make_shared<Dict>();
        for (const auto& [key, value] : args.named)
            dict->set(key, value);
        return dict;
    }));
    globals["range"] = Value(Function([](CallArgs& args) -> Value {
        int64_t start = 0, stop, step = 1;
        auto arg = [&](size_t i) {
            if (!args.positional[i].isNumber() || args.positional[i].kind() == Value::Kind::Float)
                throw TemplateError("TypeError: range() needs integers");
            return args.positional[i].asInt();
        };
        if (args.positional.size() == 1) {
            stop = arg(0);
        } else if (args.positional.size() >= 2) {
            start = arg(0);
            stop = arg(1);
            if (args.positional.size() > 2)
                step = arg(2);
        } else {
            throw TemplateError("TypeError: range expected at least 1 argument, got 0");
        }
        if (step == 0)
            throw TemplateError("ValueError: range() arg 3 must not be zero");
        // The length in unsigned arithmetic: stop - start overflows int64_t for far-apart ends.
        const bool up = step > 0;
        const uint64_t span = up ? (stop > start ? static_cast<uint64_t>(stop) - static_cast<uint64_t>(start) : 0)
                                 : (start > stop ? static_cast<uint64_t>(start) - static_cast<uint64_t>(stop) : 0);
        const uint64_t stride = up ? static_cast<uint64_t>(step) : 0 - static_cast<uint64_t>(step);
        // Rounds up: range(0, 10, 3) has span 10 and gives (10 - 1) / 3 + 1 = 4 items, 0 3 6 9.
        const uint64_t count = span == 0 ? 0 : (span - 1) / stride + 1;
        // A huge count is cut to one above the limit, so narrowing to size_t cannot turn it into a
        // small number that passes.
        checkListSize(count > limits::kMaxListItems ? limits::kMaxListItems + 1 : static_cast<size_t>(count));
        Context::spend(static_cast<int64_t>(count));
        List out;
        for (uint64_t k = 0; k < count; ++k)
            out.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(start) + k * static_cast<uint64_t>(step)));
        return out;
    }));
    // Runs after the built-ins, so a variable of the same name replaces one.
    for (auto& [name, value] : variables)
        globals[name] = std::move(value);
    Context ctx(std::move(globals));
    renderBody(body_, ctx);
    return std::move(ctx.output);
}

}  // namespace llm::jinja
