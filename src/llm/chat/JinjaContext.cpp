#include "llm/chat/JinjaContext.h"

namespace llm::jinja {

Context::Context(Scope globals)
{
    scopes_.push_back(std::move(globals));
    scopes_.emplace_back();
}

Value Context::lookup(const std::string& name) const
{
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
        if (auto found = it->find(name); found != it->end()) return found->second;
    return Value::undefined("'" + name + "' is undefined");
}

std::vector<Context::Scope> Context::enterMacro()
{
    std::vector<Scope> saved(std::make_move_iterator(scopes_.begin() + 2), std::make_move_iterator(scopes_.end()));
    scopes_.resize(2);
    scopes_.emplace_back();
    return saved;
}

void Context::leaveMacro(std::vector<Scope> saved)
{
    scopes_.resize(2);
    for (auto& scope : saved) scopes_.push_back(std::move(scope));
}

}  // namespace llm::jinja
