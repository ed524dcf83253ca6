#pragma once

#include "llm/chat/JinjaValue.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace llm::jinja {

// The state of one render: variable scopes (globals at the bottom, then the
// template's own variables, then one per loop or macro call), the output and
// the work done so far. While it exists it is its thread's current render,
// whose work the filters and operators count with spend().
class Context {
public:
    using Scope = std::unordered_map<std::string, Value>;

    explicit Context(Scope globals);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Counts `steps` units of work against the current render's bounds
    // (limits::kMaxSteps and kMaxRenderTime); raises TemplateError past them.
    // Does nothing outside a render.
    static void spend(std::int64_t steps);
    // Counts bytes of text built from other text against limits::kMaxBuiltBytes.
    static void spendBytes(std::size_t bytes);
    // Raises TemplateError when the output has grown past limits::kMaxTextBytes.
    void checkOutput() const;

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
    std::int64_t steps_ = 0;
    std::size_t builtBytes_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    Context* previous_ = nullptr;
};

}  // namespace llm::jinja
