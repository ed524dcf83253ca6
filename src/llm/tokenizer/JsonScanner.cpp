#include "llm/tokenizer/JsonScanner.h"

#include "llm/Error.h"
#include "llm/Utf8.h"

#include <charconv>

namespace llm {

namespace {

constexpr int kMaxDepth = 512;

}  // namespace

void JsonScanner::parse(const char* begin, const char* end, Sax& sax)
{
    JsonScanner scanner(begin, end, sax);
    scanner.value(0);
    scanner.skipSpace();
    if (scanner.p_ != scanner.end_)
        scanner.fail("unexpected characters after the document");
}

void JsonScanner::fail(const char* what) const
{
    throw Error("invalid JSON at byte " + std::to_string(p_ - begin_) + ": " + what);
}

void JsonScanner::check(bool accepted)
{
    if (!accepted)
        fail("rejected by the reader");
}

void JsonScanner::skipSpace()
{
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
        ++p_;
}

void JsonScanner::expect(char c, const char* what)
{
    skipSpace();
    if (p_ == end_ || *p_ != c)
        fail(what);
    ++p_;
}

void JsonScanner::value(int depth)
{
    if (depth > kMaxDepth)
        fail("nested too deeply");
    skipSpace();
    if (p_ == end_)
        fail("unexpected end of input");
    switch (*p_) {
    case '{': object(depth); break;
    case '[': array(depth); break;
    case '"':
        string(buffer_);
        check(sax_.string(buffer_));
        break;
    case 't':
        literal("true");
        check(sax_.boolean(true));
        break;
    case 'f':
        literal("false");
        check(sax_.boolean(false));
        break;
    case 'n':
        literal("null");
        check(sax_.null());
        break;
    default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))
            number();
        else
            fail("expected a value");
    }
}

void JsonScanner::object(int depth)
{
    ++p_;  // '{'
    check(sax_.start_object(static_cast<std::size_t>(-1)));
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
        ++p_;
        check(sax_.end_object());
        return;
    }
    while (true) {
        skipSpace();
        if (p_ == end_ || *p_ != '"')
            fail("expected a key");
        string(buffer_);
        check(sax_.key(buffer_));
        expect(':', "expected ':' after a key");
        value(depth + 1);
        skipSpace();
        if (p_ == end_)
            fail("unexpected end of input in an object");
        if (*p_ == ',') {
            ++p_;
            continue;
        }
        if (*p_ != '}')
            fail("expected ',' or '}' in an object");
        ++p_;
        check(sax_.end_object());
        return;
    }
}

void JsonScanner::array(int depth)
{
    ++p_;  // '['
    check(sax_.start_array(static_cast<std::size_t>(-1)));
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
        ++p_;
        check(sax_.end_array());
        return;
    }
    while (true) {
        value(depth + 1);
        skipSpace();
        if (p_ == end_)
            fail("unexpected end of input in an array");
        if (*p_ == ',') {
            ++p_;
            continue;
        }
        if (*p_ != ']')
            fail("expected ',' or ']' in an array");
        ++p_;
        check(sax_.end_array());
        return;
    }
}

void JsonScanner::string(std::string& out)
{
    ++p_;  // opening quote
    out.clear();
    while (true) {
        const char* run = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
            ++p_;
        out.append(run, p_);
        if (p_ == end_)
            fail("unterminated string");
        if (*p_ == '"') {
            ++p_;
            return;
        }
        if (*p_ != '\\')
            fail("control character in a string");
        escape(out);
    }
}

unsigned JsonScanner::hex4()
{
    if (end_ - p_ < 4)
        fail("incomplete \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
        char c = *p_;
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<unsigned>(c - 'A' + 10);
        else
            fail("invalid \\u escape");
    }
    return v;
}

void JsonScanner::escape(std::string& out)
{
    ++p_;  // backslash
    if (p_ == end_)
        fail("unterminated string");
    char c = *p_++;
    switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail("invalid escape in a string");
    }
    char32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF)
        fail("lone low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            fail("high surrogate without its low surrogate");
        p_ += 2;
        char32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF)
            fail("high surrogate without its low surrogate");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
}

void JsonScanner::literal(const char* word)
{
    for (const char* w = word; *w; ++w, ++p_)
        if (p_ == end_ || *p_ != *w)
            fail("invalid literal");
}

void JsonScanner::number()
{
    const char* start = p_;
    if (*p_ == '-')
        ++p_;
    if (p_ == end_)
        fail("invalid number");
    if (*p_ == '0') {
        ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
    } else {
        fail("invalid number");
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
        integer = false;
        ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9')
            fail("invalid number");
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        integer = false;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
            ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9')
            fail("invalid number");
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
    }
    if (integer) {
        if (*start == '-') {
            int64_t v = 0;
            if (std::from_chars(start, p_, v).ec == std::errc()) {
                check(sax_.number_integer(v));
                return;
            }
        } else {
            uint64_t v = 0;
            if (std::from_chars(start, p_, v).ec == std::errc()) {
                check(sax_.number_unsigned(v));
                return;
            }
        }
    }
    double v = 0;
    auto [end, ec] = std::from_chars(start, p_, v);
    if (ec != std::errc() && ec != std::errc::result_out_of_range)
        fail("invalid number");
    (void)end;
    std::string text(start, p_);
    check(sax_.number_float(v, text));
}

}  // namespace llm
