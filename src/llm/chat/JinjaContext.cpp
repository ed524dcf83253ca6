/*
 * Keeps the variable scopes of one template render and meters its work. Constructing a Context
 * makes it its thread's current render, so the static spend() and spendBytes() find the counters
 * without being passed an object, and the destructor puts the previous one back. Names resolve
 * from the innermost scope outwards, and a macro call sets aside the scopes above the bottom two
 * while it runs.
 */
#include "llm/chat/JinjaContext.h"

#include "llm/chat/JinjaLimits.h"

namespace llm::jinja {

namespace {

thread_local Context* current = nullptr;

}  // namespace

Context::Context(Scope globals)
    : previous_(current)
{
    scopes_.push_back(std::move(globals));
    // This second scope takes the template's own variables; enterMacro() and leaveMacro() rely on
    // these two staying at the bottom.
    scopes_.emplace_back();
    current = this;
}

Context::~Context()
{
    current = previous_;
}

void Context::spend(std::int64_t steps)
{
    Context* ctx = current;
    if (!ctx)
        return;
    ctx->steps_ += steps;
    if (ctx->steps_ > limits::kMaxSteps)
        throw TemplateError("TemplateError: the chat template does too much work (over " +
                            std::to_string(limits::kMaxSteps) + " loop steps)");
    // The clock is read on each call, so long work that makes no call to spend() goes unnoticed
    // until the next one.
    if (std::chrono::steady_clock::now() - ctx->start_ > limits::kMaxRenderTime)
        throw TemplateError("TemplateError: the chat template takes too long to render (over " +
                            std::to_string(limits::kMaxRenderTime.count()) + " s)");
}

void Context::spendBytes(std::size_t bytes)
{
    Context* ctx = current;
    if (!ctx)
        return;
    ctx->builtBytes_ += bytes;
    if (ctx->builtBytes_ > limits::kMaxBuiltBytes)
        throw TemplateError("TemplateError: the chat template builds too much text (over " +
                            std::to_string(limits::kMaxBuiltBytes >> 20) + " MB)");
}

void Context::checkOutput() const
{
    if (output.size() > limits::kMaxTextBytes)
        throw textTooLong("the rendered output");
}

Value Context::lookup(const std::string& name) const
{
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
        if (auto found = it->find(name); found != it->end())
            return found->second;
    return Value::undefined("'" + name + "' is undefined");
}

std::vector<Context::Scope> Context::enterMacro()
{
    std::vector<Scope> saved(std::make_move_iterator(scopes_.begin() + 2), std::make_move_iterator(scopes_.end()));
    scopes_.resize(2);
    scopes_.emplace_back();
    return saved;
}

// Needs the vector its matching enterMacro() returned.
void Context::leaveMacro(std::vector<Scope> saved)
{
    scopes_.resize(2);
    for (auto& scope : saved)
        scopes_.push_back(std::move(scope));
}

}  // namespace llm::jinja
