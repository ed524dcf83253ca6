/*
 * Turns template source into a flat token list: literal text, the begin and end of tags, and the
 * names, numbers, strings and operators between them. Newlines are normalized first, then one
 * forward scan switches between text and tag contents. Whitespace control is settled here, by
 * trimming text before a tag and skipping characters after it, so it shows in the tokens only as
 * shorter or absent text. Comments leave no token. Malformed input raises a TemplateError that
 * names the line.
 */
#include "llm/chat/JinjaLexer.h"

#include "llm/Utf8.h"
#include "llm/chat/JinjaPythonText.h"
#include "llm/chat/JinjaValue.h"

#include <cctype>

namespace llm::jinja {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Good for one run(), which moves the tokens out. The methods share pos_, the next unread
// character, and line_, its line number. Whoever moves pos_ over a newline has to add it to line_,
// or later tokens and error messages name the wrong line.
class Lexer {
public:
    explicit Lexer(std::string source)
        : src_(std::move(source))
    { }

    std::vector<Token> run()
    {
        // Tells whether the coming text starts at the beginning of a line. True at the start of
        // the template, afterwards set by whether the characters consumed with the last tag ended
        // in a newline.
        bool lineStarting = true;
        while (pos_ < src_.size()) {
            size_t tag = findTag(pos_);
            std::string text = src_.substr(pos_, tag - pos_);
            if (tag == src_.size()) {
                emitText(text);
                break;
            }
            char kind = src_[tag + 1];
            char sign = tag + 2 < src_.size() ? src_[tag + 2] : '\0';
            bool blockLike = kind == '%' || kind == '#';
            // "-" removes all whitespace before the tag, newlines included.
            if (sign == '-') {
                size_t end = text.size();
                while (end > 0 && isSpace(text[end - 1]))
                    --end;
                text.resize(end);
            } else if (blockLike && sign != '+') {
                // Without a sign, a block or comment tag that has only whitespace before it on its
                // line loses that whitespace (jinja2's lstrip_blocks): "a\n  {% if x %}" leaves
                // "a\n". Expression tags keep theirs, and "+" turns this off.
                size_t lineStart = text.rfind('\n');
                lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
                // Text without a newline counts as a line's start only if lineStarting says so. In
                // "{{ a }} {% if b %}" the space follows a tag on the same line and is kept.
                if (lineStart > 0 || lineStarting) {
                    bool blank = lineStart < text.size();
                    for (size_t i = lineStart; i < text.size(); ++i)
                        blank = blank && isSpace(text[i]);
                    if (blank)
                        text.resize(lineStart);
                }
            }
            // Emitted before line_ moves on, so the token carries the line its text starts on. The
            // count below runs over the source and not the trimmed text, so that stripped newlines
            // are counted too.
            emitText(text);
            line_ += countLines(pos_, tag);
            // Steps over the sign as well when it controls whitespace. After "{{" a "+" does not,
            // and stays for the expression, while "-" is always taken as trimming: "{{-1}}" holds
            // the number 1, not -1.
            pos_ = tag + 2 + ((sign == '-' || (sign == '+' && blockLike)) ? 1 : 0);
            if (kind == '#')
                lineStarting = comment();
            else
                lineStarting = tagBody(kind == '%');
        }
        tokens_.push_back({Token::Type::End, "", 0, 0, line_});
        return std::move(tokens_);
    }

private:
    // Gives the position of the next "{{", "{%" or "{#", or the source's length if there is none.
    // A single "{" stays part of the text.
    size_t findTag(size_t from) const
    {
        for (size_t i = src_.find('{', from); i != std::string::npos; i = src_.find('{', i + 1))
            if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
                return i;
        return src_.size();
    }

    int countLines(size_t from, size_t to) const
    {
        int n = 0;
        for (size_t i = from; i < to && i < src_.size(); ++i)
            n += src_[i] == '\n';
        return n;
    }

    void emitText(const std::string& text)
    {
        if (!text.empty())
            tokens_.push_back({Token::Type::Text, text, 0, 0, line_});
    }

    // Consumes what follows a closing tag: all whitespace after "-", or one
    // newline (trim_blocks) after a block or comment. Returns whether the
    // consumed text ended a line.
    bool afterTag(char sign, bool block)
    {
        size_t start = pos_;
        if (sign == '-') {
            while (pos_ < src_.size() && isSpace(src_[pos_]))
                ++pos_;
        } else if (block && sign != '+' && pos_ < src_.size() && src_[pos_] == '\n') {
            ++pos_;
        }
        line_ += countLines(start, pos_);
        return pos_ > start && src_[pos_ - 1] == '\n';
    }

    bool comment()
    {
        size_t end = src_.find("#}", pos_);
        if (end == std::string::npos)
            fail("unterminated comment");
        // pos_ is already past the opening sign, so in "{#-#}" the one "-" counts for the opening
        // only and is not read again as a closing sign.
        char sign = end > pos_ && (src_[end - 1] == '-' || src_[end - 1] == '+') ? src_[end - 1] : '\0';
        line_ += countLines(pos_, end);
        pos_ = end + 2;
        if (afterTag(sign, true))
            return true;
        // "#}" directly followed by text: the tag itself did not end a line.
        return false;
    }

    bool tagBody(bool block)
    {
        tokens_.push_back({block ? Token::Type::BlockBegin : Token::Type::VarBegin, "", 0, 0, line_});
        const std::string close = block ? "%}" : "}}";
        while (true) {
            while (pos_ < src_.size() && isSpace(src_[pos_])) {
                line_ += src_[pos_] == '\n';
                ++pos_;
            }
            if (pos_ >= src_.size())
                fail(block ? "unexpected end of template in a block tag"
                           : "unexpected end of template in an expression");
            char sign = src_[pos_];
            // Closing marks are tried before ordinary tokens, otherwise the "-" of "-%}" would
            // come out as a minus and "%}" would begin with a modulo operator. "+" is a closing
            // sign for blocks only.
            if ((sign == '-' || (block && sign == '+')) && src_.compare(pos_ + 1, 2, close) == 0) {
                pos_ += 3;
                tokens_.push_back({block ? Token::Type::BlockEnd : Token::Type::VarEnd, "", 0, 0, line_});
                return afterTag(sign, block);
            }
            if (src_.compare(pos_, 2, close) == 0) {
                pos_ += 2;
                tokens_.push_back({block ? Token::Type::BlockEnd : Token::Type::VarEnd, "", 0, 0, line_});
                return afterTag('\0', block);
            }
            expressionToken();
        }
    }

    void expressionToken()
    {
        char c = src_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t start = pos_;
            while (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
                ++pos_;
            tokens_.push_back({Token::Type::Name, src_.substr(start, pos_ - start), 0, 0, line_});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            number();
        } else if (c == '\'' || c == '"') {
            stringLiteral(c);
        } else {
            // The first match wins, so two-character operators have to stand before their
            // one-character beginnings. With "/" ahead of "//", a floor division would be read as
            // two divisions.
            static const char* const operators[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*",
                                                    "/",  "%",  "~",  "<",  ">",  "(",  ")", "[", "]",
                                                    "{",  "}",  ",",  ".",  ":",  "|",  "="};
            for (const char* op : operators) {
                if (src_.compare(pos_, std::char_traits<char>::length(op), op) == 0) {
                    tokens_.push_back({Token::Type::Operator, op, 0, 0, line_});
                    pos_ += std::char_traits<char>::length(op);
                    return;
                }
            }
            fail(std::string("unexpected character '") + c + "'");
        }
    }

    void number()
    {
        size_t start = pos_;
        bool isFloat = false;
        auto digits = [&] {
            while (pos_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
                ++pos_;
        };
        digits();
        // A dot belongs to the number only if a digit follows. In "items.0.name" the dot after 0
        // therefore remains an operator.
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
            isFloat = true;
            ++pos_;
            digits();
        }
        // An "e" starts an exponent only if digits follow it, after an optional sign. Otherwise
        // pos_ goes back to the "e", which then begins a name: "2else" gives 2 and "else".
        if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            size_t save = pos_++;
            if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-'))
                ++pos_;
            if (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) {
                isFloat = true;
                digits();
            } else {
                pos_ = save;
            }
        }
        std::string text;
        // Underscores group digits as in Python and are dropped before conversion: 1_000 becomes
        // 1000.
        for (size_t i = start; i < pos_; ++i)
            if (src_[i] != '_')
                text += src_[i];
        Token token{isFloat ? Token::Type::Float : Token::Type::Int, text, 0, 0, line_};
        // stoll throws for integers beyond 64 bits, and value() throws when parseDouble gave
        // nothing. Both become a syntax error with a line number.
        try {
            size_t used = 0;
            if (isFloat)
                token.floatValue = parseDouble(text, used).value();
            else
                token.intValue = std::stoll(text);
        } catch (const std::exception&) {
            fail("number out of range: " + text);
        }
        tokens_.push_back(token);
    }

    void stringLiteral(char quote)
    {
        std::string value;
        ++pos_;
        while (true) {
            if (pos_ >= src_.size())
                fail("unterminated string");
            char c = src_[pos_++];
            if (c == quote)
                break;
            if (c == '\n')
                ++line_;
            // A backslash as the very last character is kept as it is; the next round then finds
            // the end of the source and reports the unterminated string.
            if (c != '\\' || pos_ >= src_.size()) {
                value += c;
                continue;
            }
            char e = src_[pos_++];
            // Reads n hex digits as a code point and appends it in UTF-8. "\xe9" is therefore the
            // character U+00E9, two bytes long, and not the single byte 0xE9, as in a Python str.
            auto hex = [&](int n) {
                if (pos_ + n > src_.size())
                    fail("truncated escape in string");
                char32_t cp = static_cast<char32_t>(std::stoul(src_.substr(pos_, n), nullptr, 16));
                pos_ += n;
                utf8::append(value, cp);
            };
            switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '0': value += '\0'; break;
            case 'a': value += '\a'; break;
            case 'b': value += '\b'; break;
            case 'f': value += '\f'; break;
            case 'v': value += '\v'; break;
            case '\\': value += '\\'; break;
            case '\'': value += '\''; break;
            case '"': value += '"'; break;
            case '\n': ++line_; break;  // an escaped newline continues the line
            case 'x': hex(2); break;
            case 'u': hex(4); break;
            case 'U': hex(8); break;
            // An unknown escape keeps its backslash, as in Python: "\d" stays two characters.
            default: value += '\\'; value += e;
            }
        }
        tokens_.push_back({Token::Type::String, value, 0, 0, line_});
    }

    [[noreturn]] void fail(const std::string& message) const
    {
        throw TemplateError("TemplateSyntaxError: " + message + " (line " + std::to_string(line_) + ")");
    }

    std::string src_;
    size_t pos_ = 0;
    int line_ = 1;
    std::vector<Token> tokens_;
};

// Turns "\r\n" and a lone "\r" into "\n", so the lexer has one newline character to look for, and
// drops one newline at the very end, as jinja2 does by default. "a\r\n\r\n" becomes "a\n".
std::string normalizeNewlines(const std::string& source)
{
    std::string out;
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            out += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n')
                ++i;
        } else {
            out += source[i];
        }
    }
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace

std::vector<Token> tokenize(const std::string& source)
{
    return Lexer(normalizeNewlines(source)).run();
}

}  // namespace llm::jinja
