/*
 * Turns a token list into the tree of statements and expressions by recursive descent. parse()
 * runs a Parser over the tokens: document() collects statements, a block construct calls
 * statements() for its body and resumes at the end tag that stopped it, and expressions go down a
 * ladder of functions from the loosest operator to the tightest, ending in primary(). These
 * functions share one position in the tokens and one nesting depth, so a function must leave the
 * position just after what it read. Malformed input ends in fail(), which throws TemplateError, so
 * a caller gets a whole tree or none.
 */
#include "llm/chat/JinjaParser.h"

#include "llm/chat/JinjaLimits.h"

#include <set>

namespace llm::jinja {

namespace {

using T = Token::Type;

// One object serves one parse: the position is not rewound, so a second document() call would
// start where the first one ended.
class Parser {
public:
    explicit Parser(const std::vector<Token>& tokens)
        : t_(tokens)
    { }

    Body document()
    {
        std::string end;
        // With no stop keywords, statements() returns only at the End token. A stray {% endif %}
        // therefore reaches statement() and fails there as an unknown tag.
        Body body = statements({}, end);
        if (peek().type != T::End)
            fail("unexpected tag");
        return body;
    }

private:
    // Counts the levels of the syntax tree being built, for blocks, brackets and chains of
    // operators alike (a + b + c nests like (a + b) + c): rendering recurses once per level.
    // The levels a function enters are left when it returns.
    class Nesting {
    public:
        // Remembers the depth on entry. The destructor puts it back on every way out, including an
        // exception, so siblings start from the same depth.
        explicit Nesting(Parser& parser)
            : parser_(parser)
            , saved_(parser.depth_)
        { }
        ~Nesting() { parser_.depth_ = saved_; }
        void enter()
        {
            // May be called several times in one function. In a + b + c, additive() enters once
            // per '+', so c is parsed two levels deeper than a.
            if (++parser_.depth_ > limits::kMaxNesting)
                parser_.fail("blocks or expressions nested more than " + std::to_string(limits::kMaxNesting) +
                             " levels deep");
        }

    private:
        Parser& parser_;
        int saved_;
    };

    // Clamped to the last token, so looking ahead near the end is harmless. The token list must
    // hold at least one token, or size() - 1 wraps around.
    const Token& peek(size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
    // Stays on the last token instead of running past it, so loops that wait for a closing token
    // see the same one again and end in fail().
    const Token& next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
    bool isOp(const char* op, size_t ahead = 0) const
    {
        return peek(ahead).type == T::Operator && peek(ahead).text == op;
    }
    bool isName(const char* name, size_t ahead = 0) const
    {
        return peek(ahead).type == T::Name && peek(ahead).text == name;
    }
    bool acceptOp(const char* op)
    {
        if (!isOp(op))
            return false;
        ++i_;
        return true;
    }
    bool acceptName(const char* name)
    {
        if (!isName(name))
            return false;
        ++i_;
        return true;
    }
    void expectOp(const char* op)
    {
        if (!acceptOp(op))
            fail(std::string("expected '") + op + "'");
    }
    std::string expectName()
    {
        if (peek().type != T::Name)
            fail("expected a name");
        return next().text;
    }
    void expect(T type, const char* what)
    {
        if (peek().type != type)
            fail(std::string("expected ") + what);
        ++i_;
    }
    [[noreturn]] void fail(const std::string& message) const
    {
        std::string near = peek().type == T::End ? "end of template" : "'" + peek().text + "'";
        throw TemplateError("TemplateSyntaxError: " + message + " near " + near + " (line " +
                            std::to_string(peek().line) + ")");
    }
    // The node gets the line of the token that is current at the call, so whether make() comes
    // before or after consuming a token decides which line errors will name.
    template <class N>
    std::unique_ptr<N> make()
    {
        auto node = std::make_unique<N>();
        node->line = peek().line;
        return node;
    }

    // Statements until a block tag whose keyword is in `stops`; that keyword
    // is returned in `end` with the tag's "{%" consumed.
    Body statements(const std::set<std::string>& stops, std::string& end)
    {
        Nesting nesting(*this);
        nesting.enter();
        Body body;
        while (true) {
            const Token& token = peek();
            if (token.type == T::End) {
                // Input ran out inside a block. The set is sorted, so the message names its
                // alphabetically first keyword: "elif" for an if body, hence "or similar".
                if (!stops.empty())
                    fail("missing end tag ({% " + *stops.begin() + " %} or similar)");
                return body;
            }
            if (token.type == T::Text) {
                auto text = make<TextStmt>();
                text->text = next().text;
                body.push_back(std::move(text));
            } else if (token.type == T::VarBegin) {
                ++i_;
                auto out = make<OutputStmt>();
                out->expr = expression();
                expect(T::VarEnd, "'}}'");
                body.push_back(std::move(out));
            } else if (token.type == T::BlockBegin) {
                // Looks past "{%" without consuming it, so an end tag goes to the construct that
                // asked for it, while other tags go to statement(). The caller still has to
                // consume what follows the keyword: a condition after elif, a "%}" after endfor.
                if (peek(1).type == T::Name && stops.count(peek(1).text)) {
                    ++i_;
                    end = next().text;
                    return body;
                }
                ++i_;
                body.push_back(statement());
            } else {
                fail("unexpected token");
            }
        }
    }

    // Expects "{%" to be consumed already. The keyword picks the function that reads the rest of
    // the construct, through its closing "%}".
    StmtPtr statement()
    {
        std::string keyword = expectName();
        if (keyword == "if")
            return ifStatement();
        if (keyword == "for")
            return forStatement();
        if (keyword == "set")
            return setStatement();
        if (keyword == "macro")
            return macroStatement();
        if (keyword == "break" || keyword == "continue") {
            auto stmt = make<LoopControlStmt>();
            stmt->flow = keyword == "break" ? Flow::Break : Flow::Continue;
            expect(T::BlockEnd, "'%}'");
            return stmt;
        }
        if (keyword == "generation") {
            auto block = make<BlockStmt>();
            expect(T::BlockEnd, "'%}'");
            std::string end;
            block->body = statements({"endgeneration"}, end);
            expect(T::BlockEnd, "'%}'");
            return block;
        }
        // Steps back onto the keyword so that fail() quotes it and its line rather than the token
        // after it.
        --i_;
        fail("unknown tag '" + keyword + "'");
    }

    StmtPtr ifStatement()
    {
        auto stmt = make<IfStmt>();
        ExprPtr condition = expression();
        // One turn per if or elif branch. The condition was read before the turn starts, and it
        // moves into the branch together with its body, so elif must assign a new one before
        // continuing.
        while (true) {
            expect(T::BlockEnd, "'%}'");
            std::string end;
            Body body = statements({"elif", "else", "endif"}, end);
            stmt->branches.emplace_back(std::move(condition), std::move(body));
            if (end == "elif") {
                condition = expression();
                continue;
            }
            if (end == "else") {
                expect(T::BlockEnd, "'%}'");
                // Only endif can stop this body, so an elif or a second else after else fails as
                // an unknown tag.
                stmt->otherwise = statements({"endif"}, end);
            }
            expect(T::BlockEnd, "'%}'");
            return stmt;
        }
    }

    StmtPtr forStatement()
    {
        auto stmt = make<ForStmt>();
        do {
            stmt->targets.push_back(expectName());
        } while (acceptOp(","));
        if (!acceptName("in"))
            fail("expected 'in'");
        // Uses orExpression(), not expression(), because the latter would take a following "if" as
        // a conditional. In "for x in xs if x.ok" the "if" must be left over to start the filter.
        stmt->iterable = orExpression();
        if (acceptName("if"))
            stmt->filter = orExpression();
        acceptName("recursive");
        expect(T::BlockEnd, "'%}'");
        std::string end;
        stmt->body = statements({"else", "endfor"}, end);
        if (end == "else") {
            expect(T::BlockEnd, "'%}'");
            stmt->otherwise = statements({"endfor"}, end);
        }
        expect(T::BlockEnd, "'%}'");
        return stmt;
    }

    StmtPtr setStatement()
    {
        auto stmt = make<SetStmt>();
        stmt->targets.push_back(expectName());
        // A dotted target takes a single name and attribute; comma-separated targets are read only
        // without a dot, so "set ns.a, b = ..." fails at the comma.
        if (acceptOp(".")) {
            stmt->attr = expectName();
        } else {
            while (acceptOp(","))
                stmt->targets.push_back(expectName());
        }
        if (acceptOp("=")) {
            stmt->value = expression();
            // Several values become one ListExpr, so the statement has a single value to unpack
            // whether the template wrote "x, y" or one expression that yields a list.
            if (isOp(",")) {  // set a, b = x, y
                auto list = make<ListExpr>();
                list->items.push_back(std::move(stmt->value));
                while (acceptOp(","))
                    list->items.push_back(expression());
                stmt->value = std::move(list);
            }
            expect(T::BlockEnd, "'%}'");
            return stmt;
        }
        // Without '=', this is a block set: value stays null and the body up to endset supplies
        // the content.
        expect(T::BlockEnd, "'%}'");
        std::string end;
        stmt->body = statements({"endset"}, end);
        expect(T::BlockEnd, "'%}'");
        return stmt;
    }

    StmtPtr macroStatement()
    {
        auto stmt = make<MacroStmt>();
        stmt->name = expectName();
        expectOp("(");
        while (!acceptOp(")")) {
            stmt->params.push_back(expectName());
            // Pushes an entry for each parameter, null when it has no default, so that defaults[i]
            // belongs to params[i]. For (a, b=1) the entries are null and the literal 1.
            stmt->defaults.push_back(acceptOp("=") ? expression() : nullptr);
            if (!isOp(")"))
                expectOp(",");
        }
        expect(T::BlockEnd, "'%}'");
        std::string end;
        stmt->body = std::make_shared<Body>(statements({"endmacro"}, end));
        // The name after endmacro is skipped without being compared to the macro's own name.
        if (peek().type == T::Name)
            ++i_;  // {% endmacro name %}
        expect(T::BlockEnd, "'%}'");
        return stmt;
    }

    // --- expressions, in jinja2's precedence order ---

    ExprPtr expression()
    {
        // The entry point for a full expression, also for those inside brackets, arguments and
        // subscripts. Entering a level here bounds the recursion of nested brackets such as
        // ((((x)))), which add no node of their own.
        Nesting nesting(*this);
        nesting.enter();
        ExprPtr expr = orExpression();
        while (isName("if")) {
            nesting.enter();
            auto cond = make<CondExpr>();
            ++i_;
            cond->then = std::move(expr);
            cond->condition = orExpression();
            // The else part is a whole expression, so "a if p else b if q else c" groups as a if p
            // else (b if q else c). The loop goes round again only after an "if" that had no else.
            if (acceptName("else"))
                cond->otherwise = expression();
            expr = std::move(cond);
        }
        return expr;
    }

    // Takes the line as a parameter because the operands have been consumed by now, and make()
    // would record the line of whatever follows them.
    ExprPtr binary(std::string op, ExprPtr left, ExprPtr right, int line)
    {
        auto node = std::make_unique<BinaryExpr>();
        node->line = line;
        node->op = std::move(op);
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }

    ExprPtr orExpression()
    {
        Nesting nesting(*this);
        ExprPtr left = andExpression();
        // Folding into left makes the operator left-associative: a or b or c becomes (a or b) or
        // c. The operands come from andExpression(), which is why "and" binds tighter.
        while (isName("or")) {
            nesting.enter();
            int line = next().line;
            left = binary("or", std::move(left), andExpression(), line);
        }
        return left;
    }

    ExprPtr andExpression()
    {
        Nesting nesting(*this);
        ExprPtr left = notExpression();
        while (isName("and")) {
            nesting.enter();
            int line = next().line;
            left = binary("and", std::move(left), notExpression(), line);
        }
        return left;
    }

    ExprPtr notExpression()
    {
        Nesting nesting(*this);
        // The operand is another notExpression(), which reaches down to a whole comparison, so
        // "not a == b" means not (a == b), and "not not a" nests by recursion.
        if (isName("not")) {
            nesting.enter();
            auto node = make<UnaryExpr>();
            ++i_;
            node->op = "not";
            node->operand = notExpression();
            return node;
        }
        return comparison();
    }

    ExprPtr comparison()
    {
        Nesting nesting(*this);
        ExprPtr left = additive();
        while (true) {
            std::string op;
            if (peek().type == T::Operator &&
                (isOp("==") || isOp("!=") || isOp("<") || isOp("<=") || isOp(">") || isOp(">="))) {
                op = peek().text;
                ++i_;
            } else if (isName("in")) {
                op = "in";
                // "not" counts as an operator here only when "in" follows directly. The pair is
                // folded into the single operator "notin", and both tokens are consumed.
                ++i_;
            } else if (isName("not") && isName("in", 1)) {
                op = "notin";
                i_ += 2;
            } else {
                return left;
            }
            nesting.enter();
            int line = peek().line;
            left = binary(op, std::move(left), additive(), line);
        }
    }

    ExprPtr additive()
    {
        Nesting nesting(*this);
        ExprPtr left = concat();
        // Operands come from concat(), so '~' binds tighter than '+' and '-': a + b ~ c is a + (b
        // ~ c). Repeated operators group to the left, so 9 - 3 - 2 is (9 - 3) - 2.
        while (isOp("+") || isOp("-")) {
            nesting.enter();
            std::string op = next().text;
            left = binary(op, std::move(left), concat(), peek().line);
        }
        return left;
    }

    ExprPtr concat()
    {
        Nesting nesting(*this);
        ExprPtr left = multiplicative();
        // The comma expression enters a nesting level after the operator was accepted and before
        // the right operand is parsed; its value is true, so acceptOp() alone decides whether the
        // loop goes on.
        while (acceptOp("~") && (nesting.enter(), true))
            left = binary("~", std::move(left), multiplicative(), peek().line);
        return left;
    }

    ExprPtr multiplicative()
    {
        Nesting nesting(*this);
        ExprPtr left = power();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            nesting.enter();
            std::string op = next().text;
            left = binary(op, std::move(left), power(), peek().line);
        }
        return left;
    }

    ExprPtr power()
    {
        Nesting nesting(*this);
        ExprPtr left = unary(true);
        // Groups to the left, so 2 ** 3 ** 2 is (2 ** 3) ** 2. Operands come from unary(), so a
        // sign binds tighter than the power: -2 ** 2 is (-2) ** 2.
        while (acceptOp("**") && (nesting.enter(), true))
            left = binary("**", std::move(left), unary(true), peek().line);
        return left;
    }

    ExprPtr unary(bool withFilter)
    {
        Nesting nesting(*this);
        ExprPtr node;
        if (isOp("-") || isOp("+")) {
            nesting.enter();
            auto neg = make<UnaryExpr>();
            neg->op = next().text;
            // The operand is parsed without filters, which leaves them for the signed value:
            // -x|abs applies abs to -x. Attributes, subscripts and calls still belong to the
            // operand, so -x.y negates x.y.
            neg->operand = unary(false);
            node = std::move(neg);
        } else {
            node = primary();
        }
        node = postfix(std::move(node));
        if (withFilter)
            node = filtersAndTests(std::move(node));
        return node;
    }

    ExprPtr primary()
    {
        const Token& token = peek();
        if (token.type == T::Name) {
            ++i_;
            auto literal = make<Literal>();
            // These spellings become constants at parse time, so a variable with one of these
            // names cannot be reached from a template.
            if (token.text == "true" || token.text == "True")
                literal->value = true;
            else if (token.text == "false" || token.text == "False")
                literal->value = false;
            else if (token.text == "none" || token.text == "None")
                literal->value = nullptr;
            else {
                auto name = make<NameRef>();
                name->name = token.text;
                return name;
            }
            return literal;
        }
        if (token.type == T::String) {
            auto literal = make<Literal>();
            std::string text;
            while (peek().type == T::String)
                text += next().text;  // adjacent literals join
            literal->value = text;
            return literal;
        }
        if (token.type == T::Int || token.type == T::Float) {
            auto literal = make<Literal>();
            literal->value = token.type == T::Int ? Value(token.intValue) : Value(token.floatValue);
            ++i_;
            return literal;
        }
        if (acceptOp("(")) {
            if (acceptOp(")"))
                return make<ListExpr>();  // empty tuple
            ExprPtr first = expression();
            // Parentheses around one expression leave no node of their own. A comma makes a tuple,
            // which the tree holds as a ListExpr: (x) is x, while (x,) is a list of one item.
            if (!isOp(",")) {
                expectOp(")");
                return first;
            }
            auto tuple = make<ListExpr>();
            tuple->items.push_back(std::move(first));
            while (acceptOp(",")) {
                if (isOp(")"))
                    break;
                tuple->items.push_back(expression());
            }
            expectOp(")");
            return tuple;
        }
        if (acceptOp("[")) {
            auto list = make<ListExpr>();
            while (!acceptOp("]")) {
                list->items.push_back(expression());
                // The separator is required unless the closing bracket follows, which allows a
                // trailing comma, as in [1, 2,], but refuses [1 2].
                if (!isOp("]"))
                    expectOp(",");
            }
            return list;
        }
        if (acceptOp("{")) {
            auto dict = make<DictExpr>();
            while (!acceptOp("}")) {
                ExprPtr key = expression();
                expectOp(":");
                dict->items.emplace_back(std::move(key), expression());
                if (!isOp("}"))
                    expectOp(",");
            }
            return dict;
        }
        fail("unexpected token in expression");
    }

    ExprPtr postfix(ExprPtr node)
    {
        Nesting nesting(*this);
        while (true) {
            // Counts a level for each link before it is parsed, because every link wraps the
            // previous node: a.b[0]() is a call around a subscript around an attribute.
            if (isOp(".") || isOp("[") || isOp("("))
                nesting.enter();
            if (acceptOp(".")) {
                auto attr = make<GetAttr>();
                attr->object = std::move(node);
                if (peek().type == T::Int) {  // x.0 is x[0]
                    auto item = make<GetItem>();
                    auto key = make<Literal>();
                    key->value = next().intValue;
                    // The GetAttr node made above is discarded here; its object moves on to the
                    // GetItem.
                    item->object = std::move(attr->object);
                    item->key = std::move(key);
                    node = std::move(item);
                    continue;
                }
                attr->attr = expectName();
                node = std::move(attr);
            } else if (acceptOp("[")) {
                node = subscript(std::move(node));
            } else if (isOp("(")) {
                ++i_;
                auto call = make<CallExpr>();
                call->callee = std::move(node);
                call->args = arguments();
                node = std::move(call);
            } else {
                return node;
            }
        }
    }

    ExprPtr subscript(ExprPtr object)
    {
        // Start, stop and step, indexed by the number of colons seen so far. x[1:] fills parts[0],
        // and x[::2] fills parts[2] alone; the rest stay null.
        ExprPtr parts[3];
        int colons = 0;
        while (!isOp("]")) {
            if (acceptOp(":")) {
                // Checked before the index is used again, so colons stays within the three parts.
                if (++colons > 2)
                    fail("too many ':' in a slice");
                continue;
            }
            // A second expression with no colon in between, as in x[1 2], would overwrite the
            // first.
            if (parts[colons])
                fail("expected ']'");
            parts[colons] = expression();
        }
        ++i_;
        if (colons == 0) {
            if (!parts[0])
                fail("empty subscript");
            auto item = make<GetItem>();
            item->object = std::move(object);
            item->key = std::move(parts[0]);
            return item;
        }
        auto slice = make<SliceExpr>();
        slice->object = std::move(object);
        slice->start = std::move(parts[0]);
        slice->stop = std::move(parts[1]);
        slice->step = std::move(parts[2]);
        return slice;
    }

    // After "(": arguments up to and including ")".
    Arguments arguments()
    {
        Arguments args;
        while (!acceptOp(")")) {
            // A name is a keyword only when a lone '=' follows, so f(a == b) passes a comparison
            // as a positional argument.
            if (peek().type == T::Name && isOp("=", 1)) {
                std::string name = next().text;
                ++i_;
                args.named.emplace_back(name, expression());
            } else {
                if (!args.named.empty())
                    fail("positional argument after a keyword argument");
                args.positional.push_back(expression());
            }
            if (!isOp(")"))
                expectOp(",");
        }
        return args;
    }

    ExprPtr filtersAndTests(ExprPtr node)
    {
        Nesting nesting(*this);
        // Filters and tests apply from left to right, each wrapping the node so far: x|trim|upper
        // feeds the result of trim to upper.
        while (true) {
            if (isOp("|") || isName("is"))
                nesting.enter();
            if (acceptOp("|")) {
                auto filter = make<FilterExpr>();
                filter->input = std::move(node);
                filter->name = expectName();
                while (acceptOp("."))
                    filter->name += std::string(".") + expectName();
                if (acceptOp("("))
                    filter->args = arguments();
                node = std::move(filter);
            } else if (isName("is")) {
                ++i_;
                auto test = make<TestExpr>();
                test->input = std::move(node);
                test->negated = acceptName("not");
                test->name = expectName();
                if (acceptOp("(")) {
                    test->args = arguments();
                } else if (startsTestArgument()) {
                    // A test may take one argument without parentheses, as in "n is divisibleby
                    // 3". It is a primary with its postfixes, not a full expression, so in "n is
                    // sameas a.b and c" the argument is a.b.
                    test->args.positional.push_back(postfix(primary()));
                }
                node = std::move(test);
            } else {
                return node;
            }
        }
    }

    // Tells whether the token after a test's name begins its argument. The stop words continue the
    // surrounding expression instead: in "x is defined and y", "and" must be left for
    // andExpression().
    bool startsTestArgument() const
    {
        const Token& token = peek();
        if (token.type == T::String || token.type == T::Int || token.type == T::Float)
            return true;
        if (token.type == T::Operator)
            return token.text == "[" || token.text == "{";
        if (token.type != T::Name)
            return false;
        static const std::set<std::string> stops = {"else", "or", "and", "if", "in", "not", "is"};
        return !stops.count(token.text);
    }

    // Not owned: the tokens must outlive the Parser. Nodes copy the text they need, so the
    // finished tree does not depend on the tokens.
    const std::vector<Token>& t_;
    size_t i_ = 0;
    int depth_ = 0;
};

}  // namespace

Body parse(const std::vector<Token>& tokens)
{
    return Parser(tokens).document();
}

}  // namespace llm::jinja
