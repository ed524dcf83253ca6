#pragma once

#include "llm/chat/JinjaValue.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace llm::jinja {

// The state of one render: variable scopes (globals at the bottom, then the
// template's own variables, then one per loop or macro call) and the output.
class Context {
public:
    using Scope = std::unordered_map<std::string, Value>;

    explicit Context(Scope globals);

    Value lookup(const std::string& name) const;
    void set(const std::string& name, Value value) { scopes_.back()[name] = std::move(value); }
    void push() { scopes_.emplace_back(); }
    void pop() { scopes_.pop_back(); }

    // Macros see the globals and the template's variables, not the caller's locals.
    std::vector<Scope> enterMacro();
    void leaveMacro(std::vector<Scope> saved);

    std::string output;
    int depth = 0;  // nesting of macro calls, bounded against runaway recursion

private:
    std::vector<Scope> scopes_;
};

}  // namespace llm::jinja
