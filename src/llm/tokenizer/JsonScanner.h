#pragma once

#include <nlohmann/json.hpp>

namespace llm {

// A strict JSON reader that drives a nlohmann SAX handler, several times
// faster than nlohmann's own lexer on what a tokenizer.json is made of: some
// hundred thousand short strings. Strings are taken as UTF-8 without checking
// it; numbers are read locale-independently. Errors are llm::Error with the
// byte offset ("invalid JSON at byte N: ...").
class JsonScanner {
public:
    using Sax = nlohmann::json_sax<nlohmann::json>;

    static void parse(const char* begin, const char* end, Sax& sax);

private:
    JsonScanner(const char* begin, const char* end, Sax& sax)
        : begin_(begin)
        , p_(begin)
        , end_(end)
        , sax_(sax)
    { }
    void value(int depth);
    void object(int depth);
    void array(int depth);
    void string(std::string& out);
    void number();
    void literal(const char* word);
    void escape(std::string& out);
    unsigned hex4();
    void skipSpace();
    void expect(char c, const char* what);
    void check(bool accepted);
    [[noreturn]] void fail(const char* what) const;

    const char* begin_;
    const char* p_;
    const char* end_;
    Sax& sax_;
    std::string buffer_;
};

}  // namespace llm
