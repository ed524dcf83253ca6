#include "llm/chat/JinjaTemplate.h"

#include "llm/chat/JinjaContext.h"
#include "llm/chat/JinjaParser.h"

namespace llm::jinja {

Template::Template(const std::string& source) : body_(parse(tokenize(source))) {}

std::string Template::render(std::unordered_map<std::string, Value> variables) const
{
    Context::Scope globals;
    globals["raise_exception"] = Value(Function([](CallArgs& args) -> Value {
        throw TemplateError("TemplateError: " + args.get(0, "message").str());
    }));
    globals["namespace"] = Value(Function([](CallArgs& args) -> Value {
        auto ns = std::make_shared<Dict>();
        ns->isNamespace = true;
        if (!args.positional.empty() && args.positional[0].isDict())
            for (const auto& [key, value] : args.positional[0].asDict()->entries) ns->set(key, value);
        for (const auto& [key, value] : args.named) ns->set(key, value);
        return ns;
    }));
    globals["dict"] = Value(Function([](CallArgs& args) -> Value {
        auto dict = std::make_shared<Dict>();
        for (const auto& [key, value] : args.named) dict->set(key, value);
        return dict;
    }));
    globals["range"] = Value(Function([](CallArgs& args) -> Value {
        int64_t start = 0, stop, step = 1;
        auto arg = [&](size_t i) {
            if (!args.positional[i].isNumber()) throw TemplateError("TypeError: range() needs integers");
            return args.positional[i].asInt();
        };
        if (args.positional.size() == 1) {
            stop = arg(0);
        } else if (args.positional.size() >= 2) {
            start = arg(0);
            stop = arg(1);
            if (args.positional.size() > 2) step = arg(2);
        } else {
            throw TemplateError("TypeError: range expected at least 1 argument, got 0");
        }
        if (step == 0) throw TemplateError("ValueError: range() arg 3 must not be zero");
        if ((stop - start) / step > 100000) throw TemplateError("OverflowError: range too big");
        List out;
        for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.emplace_back(i);
        return out;
    }));
    for (auto& [name, value] : variables) globals[name] = std::move(value);
    Context ctx(std::move(globals));
    renderBody(body_, ctx);
    return std::move(ctx.output);
}

}  // namespace llm::jinja
