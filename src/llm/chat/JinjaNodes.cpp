/*
 * Evaluates template expressions to values and renders statements into the context's output text.
 * Expression nodes evaluate their children against a Context and hand the results to helpers for
 * arithmetic, lookup, filters and tests. Statement nodes append to ctx.output or set variables,
 * and return a Flow that renderBody passes upwards until a loop takes it. Block assignments and
 * macro calls use the same ctx.output as a capture buffer, so they move the earlier text aside and
 * put it back afterwards. Repeats, joins and slices are charged to the render's budget before
 * their result is built.
 */
#include "llm/chat/JinjaNodes.h"

#include "llm/chat/JinjaArithmetic.h"
#include "llm/chat/JinjaBuiltins.h"
#include "llm/chat/JinjaContext.h"
#include "llm/chat/JinjaLimits.h"
#include "llm/chat/JinjaPythonText.h"

#include <cmath>

namespace llm::jinja {

namespace {

// Shared by arithmetic() for operand pairs that none of its cases accept.
[[noreturn]] void typeError(const std::string& op, const Value& a, const Value& b)
{
    throw TemplateError("TypeError: unsupported operand type(s) for " + op + ": '" + a.typeName() + "' and '" +
                        b.typeName() + "'");
}

// Bytes of the strings a list holds directly: they are copied with the list's items.
size_t directTextBytes(const List& list)
{
    // Only strings one level down count: ["ab", ["cdef"]] gives 2, as the inner list adds nothing.
    size_t bytes = 0;
    for (const Value& item : list)
        if (item.isString())
            bytes += item.asString().size();
    return bytes;
}

// Implements "*" for a string or a list; the caller makes sure text is one of the two. A zero or
// negative count gives an empty value of the same kind.
Value repeat(const Value& text, int64_t count)
{
    if (count <= 0)
        return text.isString() ? Value(std::string()) : Value(List{});
    const auto n = static_cast<size_t>(count);
    if (text.isString()) {
        const std::string& s = text.asString();
        // Dividing the limit avoids the product s.size() * n, which could wrap around for a huge
        // count. With 16777216 bytes allowed, a 3-byte string may be repeated 5592405 times, and
        // one more is refused here.
        if (!s.empty() && n > limits::kMaxTextBytes / s.size())
            throw textTooLong("a repeated string");
        checkTextSize(s.size() * n, "a repeated string");
        Context::spendBytes(s.size() * n);
        std::string out;
        out.reserve(s.size() * n);
        for (size_t i = 0; i < n; ++i)
            out += s;
        return out;
    }
    const List& items = text.asList();
    // Again a division instead of a product that could wrap: 100000 items allow a 3-item list
    // 33333 repeats.
    if (!items.empty() && n > limits::kMaxListItems / items.size())
        checkListSize(limits::kMaxListItems + 1);
    // The item count alone does not bound memory, since each repeated item copies its string, so
    // the text is limited and charged separately.
    const size_t bytes = directTextBytes(items);
    if (bytes > 0 && n > limits::kMaxTextBytes / bytes)
        throw textTooLong("the strings of a repeated list");
    checkTextSize(bytes * n, "the strings of a repeated list");
    Context::spendBytes(bytes * n);
    Context::spend(static_cast<int64_t>(items.size() * n));
    List out;
    out.reserve(items.size() * n);
    for (size_t i = 0; i < n; ++i)
        out.insert(out.end(), items.begin(), items.end());
    return out;
}

// The order of the cases matters: strings and lists are handled first, then anything that is not a
// number is refused, so the code below works on two numbers. One float operand makes the whole
// operation floating.
Value arithmetic(const std::string& op, const Value& a, const Value& b)
{
    a.requireDefined();
    b.requireDefined();
    if (op == "+") {
        if (a.isString() && b.isString()) {
            checkTextSize(a.asString().size() + b.asString().size(), "a joined string");
            Context::spendBytes(a.asString().size() + b.asString().size());
            return a.asString() + b.asString();
        }
        if (a.isList() && b.isList()) {
            checkListSize(a.asList().size() + b.asList().size());
            const size_t bytes = directTextBytes(a.asList()) + directTextBytes(b.asList());
            checkTextSize(bytes, "the strings of a joined list");
            Context::spendBytes(bytes);
            Context::spend(static_cast<int64_t>(a.asList().size() + b.asList().size()));
            List joined = a.asList();
            joined.insert(joined.end(), b.asList().begin(), b.asList().end());
            return joined;
        }
        if (a.isString() && !b.isString())
            throw TemplateError("TypeError: can only concatenate str (not \"" + b.typeName() + "\") to str");
    }
    if (op == "*") {
        // Finds the sequence on either side, so "ab" * 3 and 3 * "ab" both work. Two sequences, or
        // a float count, fall through to the type error.
        const Value* text = a.isString() || a.isList() ? &a : b.isString() || b.isList() ? &b : nullptr;
        const Value* count = text == &a ? &b : &a;
        if (text && count->isNumber() && count->kind() != Value::Kind::Float)
            return repeat(*text, count->asInt());
    }
    if (!a.isNumber() || !b.isNumber())
        typeError(op, a, b);
    bool floating = a.kind() == Value::Kind::Float || b.kind() == Value::Kind::Float;
    if (op == "/") {
        if (b.asDouble() == 0)
            throw TemplateError("ZeroDivisionError: division by zero");
        // Division yields a float even for two integers: 7 / 2 is 3.5.
        return a.asDouble() / b.asDouble();
    }
    if (op == "**") {
        // A negative integer exponent has a fractional result, so it leaves the integer path: 2 **
        // -1 is 0.5.
        if (!floating && b.asInt() >= 0)
            return checkedPower(a.asInt(), b.asInt());
        return std::pow(a.asDouble(), b.asDouble());
    }
    if (floating) {
        double x = a.asDouble(), y = b.asDouble();
        if (op == "+")
            return x + y;
        if (op == "-")
            return x - y;
        if (op == "*")
            return x * y;
        if (y == 0)
            throw TemplateError("ZeroDivisionError: float division by zero");
        if (op == "//")
            return std::floor(x / y);
        double m = std::fmod(x, y);
        // fmod takes the sign of x, while Python's modulo takes that of y, so a remainder of the
        // wrong sign is moved up or down by y: -7.5 % 2 gives -1.5, then 0.5.
        return (m != 0 && ((m < 0) != (y < 0))) ? m + y : m;
    }
    int64_t x = a.asInt(), y = b.asInt();
    if (op == "+")
        return checkedAdd(x, y);
    if (op == "-")
        return checkedSubtract(x, y);
    if (op == "*")
        return checkedMultiply(x, y);
    if (y == 0)
        throw TemplateError("ZeroDivisionError: integer division or modulo by zero");
    if (y == -1)
        return op == "//" ? Value(checkedSubtract(0, x)) : Value(int64_t{0});  // x / -1 overflows for the smallest x
    int64_t q = x / y, r = x % y;
    // C++ rounds the quotient toward zero and Python rounds it down. For -7 and 2 the division
    // gives q = -3 and r = -1; the signs differ, so they become -4 and 1, and q * y + r is still
    // -7.
    if (r != 0 && ((r < 0) != (y < 0))) {
        --q;
        r += y;
    }
    return op == "//" ? Value(q) : Value(r);
}

// Backs "in" and "not in". Strings look for a substring, dicts for a key, and lists for an equal
// item. A key that is not a string is simply absent from a dict, but looking for a non-string in a
// string is an error.
bool contains(const Value& container, const Value& item)
{
    container.requireDefined();
    if (container.isString()) {
        if (!item.isString())
            throw TemplateError("TypeError: 'in <string>' requires string as left operand, not " + item.typeName());
        return container.asString().find(item.asString()) != std::string::npos;
    }
    if (container.isDict())
        return item.isString() && container.asDict()->find(item.asString()) != nullptr;
    if (container.isList()) {
        // Charged for the full length up front, even if an early item matches.
        Context::spend(static_cast<int64_t>(container.asList().size()));
        for (const Value& v : container.asList())
            if (v == item)
                return true;
        return false;
    }
    throw TemplateError("TypeError: argument of type '" + container.typeName() + "' is not iterable");
}

// One target takes the value whole, even if it is a list. Several targets unpack it and need
// exactly as many items: two targets fit ["a", 1] but not a list of three. The count is checked
// before the first variable is set, so a mismatch changes none of them.
void assign(Context& ctx, const std::vector<std::string>& targets, const Value& value)
{
    if (targets.size() == 1) {
        ctx.set(targets[0], value);
        return;
    }
    List items = value.items();
    if (items.size() != targets.size())
        throw TemplateError("ValueError: expected " + std::to_string(targets.size()) + " values to unpack, got " +
                            std::to_string(items.size()));
    for (size_t i = 0; i < targets.size(); ++i)
        ctx.set(targets[i], items[i]);
}

}  // namespace

Value NameRef::eval(Context& ctx) const
{
    return ctx.lookup(name);
}

Value GetAttr::eval(Context& ctx) const
{
    return getAttribute(object->eval(ctx), attr);
}

Value GetItem::eval(Context& ctx) const
{
    return getItem(object->eval(ctx), key->eval(ctx));
}

// Slices strings by character and lists by item with Python's rules. The bounds are first brought
// into range, then the items are counted, and only then are they copied.
Value SliceExpr::eval(Context& ctx) const
{
    Value target = object->eval(ctx);
    target.requireDefined();
    // An omitted bound and an explicit None mean the same, and both leave the default to the code
    // below.
    auto bound = [&](const ExprPtr& e) -> std::optional<int64_t> {
        if (!e)
            return std::nullopt;
        Value v = e->eval(ctx);
        if (v.isNone())
            return std::nullopt;
        if (!v.isNumber() || v.kind() == Value::Kind::Float)
            throw TemplateError("TypeError: slice indices must be integers or None");
        return v.asInt();
    };
    auto from = bound(start), to = bound(stop), by = bound(step);
    int64_t stride = by.value_or(1);
    if (stride == 0)
        throw TemplateError("ValueError: slice step cannot be zero");
    bool isText = target.isString();
    if (!isText && !target.isList())
        throw TemplateError("TypeError: '" + target.typeName() + "' object is not subscriptable");
    std::u32string text = isText ? toCodePoints(target.asString()) : std::u32string();
    int64_t n = isText ? static_cast<int64_t>(text.size()) : static_cast<int64_t>(target.asList().size());
    auto clamp = [&](std::optional<int64_t> v, int64_t fallback) {
        if (!v)
            return fallback;
        // Negative bounds count from the end: with n = 5, -2 becomes 3. Going backwards, the range
        // shifts to [-1, n - 1], because the exclusive end must be able to lie before item 0.
        int64_t x = *v < 0 ? *v + n : *v;
        if (stride > 0)
            return std::clamp<int64_t>(x, 0, n);
        return std::clamp<int64_t>(x, -1, n - 1);
    };
    // For [::-1] on 5 items this gives begin 4 and end -1, so the count is 5 and the indices run
    // from 4 down to 0.
    int64_t begin = clamp(from, stride > 0 ? 0 : n - 1);
    int64_t end = clamp(to, stride > 0 ? n : -1);
    // Both ends lie in [-1, n]; count the items first so that a huge step never overflows an index.
    int64_t span = stride > 0 ? end - begin : begin - end;
    // Negated as unsigned, because the smallest int64_t has no positive counterpart.
    uint64_t magnitude = stride > 0 ? static_cast<uint64_t>(stride) : 0 - static_cast<uint64_t>(stride);
    // Rounds up: [1:4:2] spans 3, so (3 - 1) / 2 + 1 gives 2 items, at indices 1 and 3. An empty
    // or reversed span gives none.
    int64_t count = span <= 0 ? 0 : static_cast<int64_t>((static_cast<uint64_t>(span) - 1) / magnitude + 1);
    Context::spend(count);
    std::u32string outText;
    List outList;
    for (int64_t k = 0; k < count; ++k) {
        int64_t i = begin + (stride > 0 ? k * static_cast<int64_t>(magnitude) : -(k * static_cast<int64_t>(magnitude)));
        if (isText)
            outText += text[i];
        else
            outList.push_back(target.asList()[i]);
    }
    return isText ? Value(fromCodePoints(outText)) : Value(std::move(outList));
}

// Builds fresh values on each evaluation, positional arguments first and then named ones, each
// group in its stored order.
CallArgs Arguments::eval(Context& ctx) const
{
    CallArgs args;
    for (const auto& e : positional)
        args.positional.push_back(e->eval(ctx));
    for (const auto& [name, e] : named)
        args.named.emplace_back(name, e->eval(ctx));
    return args;
}

Value CallExpr::eval(Context& ctx) const
{
    Value f = callee->eval(ctx);
    CallArgs values = args.eval(ctx);
    // Checked after the arguments are evaluated, so an error in an argument is reported before an
    // undefined callee.
    f.requireDefined();
    if (f.kind() != Value::Kind::Function)
        throw TemplateError("TypeError: '" + f.typeName() + "' object is not callable");
    return f.asFunction()(values);
}

Value FilterExpr::eval(Context& ctx) const
{
    Value value = input->eval(ctx);
    CallArgs values = args.eval(ctx);
    return applyFilter(name, value, values);
}

Value TestExpr::eval(Context& ctx) const
{
    Value value = input->eval(ctx);
    CallArgs values = args.eval(ctx);
    // Comparing with negated flips the result for "is not" and leaves it alone otherwise.
    return applyTest(name, value, values) != negated;
}

Value UnaryExpr::eval(Context& ctx) const
{
    Value v = operand->eval(ctx);
    // Handled before the defined check, so "not" goes by truthiness alone and does not need a
    // number.
    if (op == "not")
        return !v.truthy();
    v.requireDefined();
    if (!v.isNumber())
        throw TemplateError("TypeError: bad operand type for unary " + op + ": '" + v.typeName() + "'");
    if (op == "+")
        return v;
    // The checked subtraction is there because negating the smallest integer would overflow.
    return v.kind() == Value::Kind::Float ? Value(-v.asDouble()) : Value(checkedSubtract(0, v.asInt()));
}

// "and" and "or" come first because they must not evaluate the right side needlessly; every other
// operator evaluates both sides before it is chosen.
Value BinaryExpr::eval(Context& ctx) const
{
    if (op == "and") {
        Value a = left->eval(ctx);
        // Yields one of the operands rather than a boolean, which is what makes "name or
        // 'default'" usable as a fallback.
        return a.truthy() ? right->eval(ctx) : a;
    }
    if (op == "or") {
        Value a = left->eval(ctx);
        return a.truthy() ? a : right->eval(ctx);
    }
    Value a = left->eval(ctx);
    Value b = right->eval(ctx);
    if (op == "~") {
        // "~" turns both sides into text first, so it also joins numbers, where "+" would raise a
        // TypeError for a string and a number.
        std::string left = a.str(), right = b.str();
        checkTextSize(left.size() + right.size(), "a joined string");
        Context::spendBytes(left.size() + right.size());
        return left + right;
    }
    if (op == "==")
        return a == b;
    if (op == "!=")
        return !(a == b);
    if (op == "<")
        return a.compare(b) < 0;
    if (op == "<=")
        return a.compare(b) <= 0;
    if (op == ">")
        return a.compare(b) > 0;
    if (op == ">=")
        return a.compare(b) >= 0;
    if (op == "in")
        return contains(b, a);
    if (op == "notin")
        return !contains(b, a);
    return arithmetic(op, a, b);
}

Value CondExpr::eval(Context& ctx) const
{
    if (condition->eval(ctx).truthy())
        return then->eval(ctx);
    if (otherwise)
        return otherwise->eval(ctx);
    // Without an else the result is an undefined value rather than an error; its message explains
    // the cause if the value is used where a defined one is needed.
    return Value::undefined("the inline if expression evaluated to false and no else section was defined");
}

Value ListExpr::eval(Context& ctx) const
{
    List list;
    for (const auto& item : items)
        list.push_back(item->eval(ctx));
    return list;
}

Value DictExpr::eval(Context& ctx) const
{
    auto dict = std::make_shared<Dict>();
    // Keys are stored as text, so 1 and "1" name the same entry.
    for (const auto& [key, value] : items)
        dict->set(key->eval(ctx).str(), value->eval(ctx));
    return dict;
}

// Stops at the first statement that does not end normally and hands its flow to the caller. That
// is how a break inside nested ifs reaches the enclosing loop.
Flow renderBody(const Body& body, Context& ctx)
{
    for (const auto& stmt : body) {
        Flow flow = stmt->render(ctx);
        if (flow != Flow::Normal)
            return flow;
    }
    return Flow::Normal;
}

Flow TextStmt::render(Context& ctx) const
{
    ctx.output += text;
    ctx.checkOutput();
    return Flow::Normal;
}

Flow OutputStmt::render(Context& ctx) const
{
    const std::string text = expr->eval(ctx).str();
    // The budget counts the text printed over the whole render, including text that later ends up
    // in a captured string.
    Context::spendBytes(text.size());
    ctx.output += text;
    ctx.checkOutput();
    return Flow::Normal;
}

Flow IfStmt::render(Context& ctx) const
{
    // Conditions after the first truthy one are not evaluated. The body's flow is returned as it
    // is, so a break inside it still gets to the loop.
    for (const auto& [condition, body] : branches)
        if (condition->eval(ctx).truthy())
            return renderBody(body, ctx);
    return renderBody(otherwise, ctx);
}

Flow ForStmt::render(Context& ctx) const
{
    Value source = iterable->eval(ctx);
    if (source.isNone())
        throw TemplateError("TypeError: 'NoneType' object is not iterable");
    List all = source.items();
    List items;
    // The scope opens before the filter runs, because the filter reads the loop targets and they
    // must not leak outside.
    ctx.push();
    // Filtering is a separate pass so that loop.length, loop.last and the neighbour fields
    // describe only the items that are kept. "loop" is set afterwards, so the filter cannot see
    // this loop's object.
    if (filter) {
        for (const Value& item : all) {
            Context::spend(1);
            assign(ctx, targets, item);
            if (filter->eval(ctx).truthy())
                items.push_back(item);
        }
    } else {
        items = std::move(all);
    }
    const auto n = static_cast<int64_t>(items.size());
    // One `loop` object whose fields move on with each iteration, as jinja2's does; a new object
    // per iteration would cost a dozen allocations each time.
    auto loop = std::make_shared<Dict>();
    // The cycle function shares this counter instead of holding the loop object. The object
    // already owns the function, so a reference back would form a shared_ptr cycle that is not
    // freed.
    auto position = std::make_shared<int64_t>(0);
    loop->entries = {{"index", 0},     {"index0", 0},         {"revindex", 0},      {"revindex0", 0},
                     {"first", false}, {"last", false},       {"length", n},        {"depth", 1},
                     {"depth0", 0},    {"previtem", Value()}, {"nextitem", Value()}};
    loop->entries.emplace_back("cycle", Value(Function([position](CallArgs& args) -> Value {
                                   if (args.positional.empty())
                                       throw TemplateError("TypeError: no items for cycling given");
                                   return args.positional[static_cast<size_t>(*position) % args.positional.size()];
                               })));
    auto& fields = loop->entries;
    if (n > 0)
        ctx.set("loop", Value(loop));
    for (int64_t i = 0; i < n; ++i) {
        Context::spend(1);
        *position = i;
        // The positions match the order of the entries list above, so a new entry belongs at its
        // end. With n = 3 and i = 1, index is 2, index0 is 1, revindex is 2 and revindex0 is 1.
        fields[0].second = i + 1;
        fields[1].second = i;
        fields[2].second = n - i;
        fields[3].second = n - i - 1;
        fields[4].second = i == 0;
        fields[5].second = i == n - 1;
        fields[9].second = i > 0 ? items[i - 1] : Value::undefined("there is no previous item");
        fields[10].second = i + 1 < n ? items[i + 1] : Value::undefined("there is no next item");
        assign(ctx, targets, items[i]);
        // Only a break ends the loop; any other flow from the body goes on to the next item.
        if (renderBody(body, ctx) == Flow::Break)
            break;
    }
    ctx.pop();
    // The else body runs when no item was left, also when the filter dropped them all, but not
    // after a break. It is rendered after the pop, outside the loop's scope.
    if (n == 0)
        return renderBody(otherwise, ctx);
    return Flow::Normal;
}

// Covers three forms: a plain value, a block whose rendered text becomes the value, and an
// attribute of a namespace.
Flow SetStmt::render(Context& ctx) const
{
    Value v;
    if (value) {
        v = value->eval(ctx);
    } else {
        // The body writes to ctx.output like any other, so the text so far is moved aside. The
        // clear() is needed because a moved-from string has no guaranteed content.
        std::string saved = std::move(ctx.output);
        ctx.output.clear();
        renderBody(body, ctx);
        v = std::move(ctx.output);
        ctx.output = std::move(saved);
    }
    if (attr.empty()) {
        assign(ctx, targets, v);
        return Flow::Normal;
    }
    Value target = ctx.lookup(targets[0]);
    // Attribute assignment is limited to namespaces; an ordinary dict is refused.
    if (!target.isDict() || !target.asDict()->isNamespace)
        throw TemplateError("TemplateRuntimeError: cannot assign attribute on non-namespace object");
    target.asDict()->set(attr, std::move(v));
    return Flow::Normal;
}

// Only defines the macro and prints nothing; the body runs when the stored function is called. The
// function holds plain pointers to this statement and the context, so both must outlive each value
// that refers to the macro.
Flow MacroStmt::render(Context& ctx) const
{
    const MacroStmt* self = this;
    Context* context = &ctx;
    ctx.set(name, Value(Function([self, context](CallArgs& args) -> Value {
                Context& c = *context;
                if (args.positional.size() > self->params.size())
                    throw TemplateError("TypeError: macro '" + self->name + "' takes not more than " +
                                        std::to_string(self->params.size()) + " argument(s)");
                // Counts the calls in progress: with a limit of 50, the 51st nested call is
                // refused, and its own increment is taken back first.
                if (++c.depth > limits::kMaxMacroDepth) {
                    --c.depth;
                    throw TemplateError("RecursionError: macro calls nested more than " +
                                        std::to_string(limits::kMaxMacroDepth) + " deep");
                }
                std::vector<Value> values;
                for (size_t i = 0; i < self->params.size(); ++i) {
                    Value v = args.get(i, self->params[i].c_str(),
                                       Value::undefined("'" + self->params[i] + "' is undefined"));
                    // An argument passed as undefined also takes the default. defaults must run
                    // parallel to params, with a null entry where a parameter has none.
                    if (v.isUndefined() && self->defaults[i])
                        v = self->defaults[i]->eval(c);
                    values.push_back(std::move(v));
                }
                // From here on the scope and the output belong to the macro, so both the normal
                // exit and the catch block have to restore them.
                auto saved = c.enterMacro();
                std::string output = std::move(c.output);
                c.output.clear();
                try {
                    for (size_t i = 0; i < self->params.size(); ++i)
                        c.set(self->params[i], values[i]);
                    renderBody(*self->body, c);
                } catch (...) {
                    c.output = std::move(output);
                    c.leaveMacro(std::move(saved));
                    --c.depth;
                    throw;
                }
                // The text has to be taken out before the caller's output is put back. It is
                // returned as a value, so a macro call prints only if the surrounding statement
                // does.
                std::string result = std::move(c.output);
                c.output = std::move(output);
                c.leaveMacro(std::move(saved));
                --c.depth;
                return result;
            })));
    return Flow::Normal;
}

}  // namespace llm::jinja
