#pragma once

#include "llm/chat/JinjaValue.h"

#include <memory>
#include <string>
#include <vector>

// The syntax tree of a parsed template: expressions evaluate to values,
// statements write to the context's output.
namespace llm::jinja {

class Context;

struct Expr {
    int line = 0;
    virtual ~Expr() = default;
    virtual Value eval(Context& ctx) const = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Literal : Expr {
    Value value;
    Value eval(Context&) const override { return value; }
};

struct NameRef : Expr {
    std::string name;
    Value eval(Context& ctx) const override;
};

struct GetAttr : Expr {
    ExprPtr object;
    std::string attr;
    Value eval(Context& ctx) const override;
};

struct GetItem : Expr {
    ExprPtr object, key;
    Value eval(Context& ctx) const override;
};

struct SliceExpr : Expr {
    ExprPtr object, start, stop, step;  // each may be null
    Value eval(Context& ctx) const override;
};

struct Arguments {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
    CallArgs eval(Context& ctx) const;
};

struct CallExpr : Expr {
    ExprPtr callee;
    Arguments args;
    Value eval(Context& ctx) const override;
};

struct FilterExpr : Expr {
    ExprPtr input;
    std::string name;
    Arguments args;
    Value eval(Context& ctx) const override;
};

struct TestExpr : Expr {
    ExprPtr input;
    std::string name;
    Arguments args;
    bool negated = false;
    Value eval(Context& ctx) const override;
};

struct UnaryExpr : Expr {
    std::string op;  // "not", "-", "+"
    ExprPtr operand;
    Value eval(Context& ctx) const override;
};

struct BinaryExpr : Expr {
    std::string op;  // and or + - * / // % ** ~ == != < <= > >= in notin
    ExprPtr left, right;
    Value eval(Context& ctx) const override;
};

struct CondExpr : Expr {
    ExprPtr condition, then, otherwise;  // otherwise may be null
    Value eval(Context& ctx) const override;
};

struct ListExpr : Expr {
    std::vector<ExprPtr> items;
    Value eval(Context& ctx) const override;
};

struct DictExpr : Expr {
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
    Value eval(Context& ctx) const override;
};

enum class Flow { Normal, Break, Continue };

struct Stmt {
    int line = 0;
    virtual ~Stmt() = default;
    virtual Flow render(Context& ctx) const = 0;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

Flow renderBody(const Body& body, Context& ctx);

struct TextStmt : Stmt {
    std::string text;
    Flow render(Context& ctx) const override;
};

struct OutputStmt : Stmt {
    ExprPtr expr;
    Flow render(Context& ctx) const override;
};

struct IfStmt : Stmt {
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
    Flow render(Context& ctx) const override;
};

struct ForStmt : Stmt {
    std::vector<std::string> targets;
    ExprPtr iterable, filter;  // filter may be null
    Body body, otherwise;
    Flow render(Context& ctx) const override;
};

// set name = expr; set a, b = expr; set ns.attr = expr; set name %}...{% endset
struct SetStmt : Stmt {
    std::vector<std::string> targets;
    std::string attr;  // set on a namespace when not empty
    ExprPtr value;  // null for a block set
    Body body;
    Flow render(Context& ctx) const override;
};

struct MacroStmt : Stmt {
    std::string name;
    std::vector<std::string> params;
    std::vector<ExprPtr> defaults;  // aligned with params; null when none
    std::shared_ptr<Body> body;
    Flow render(Context& ctx) const override;
};

struct LoopControlStmt : Stmt {
    Flow flow;
    Flow render(Context&) const override { return flow; }
};

struct BlockStmt : Stmt {  // a transparent block such as {% generation %}
    Body body;
    Flow render(Context& ctx) const override { return renderBody(body, ctx); }
};

}  // namespace llm::jinja
