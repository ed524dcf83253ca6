#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace server {

// The text of a reply as it grows token by token, released to the client in pieces that never
// change afterwards. Held back until the next token decides:
//  - text that may be the start of a stop sequence (a stop sequence that arrives across two
//    tokens is still found, and none of it is ever sent);
//  - trailing U+FFFD characters, which stand for a character whose bytes are still arriving
//    in the next token.
// Once a stop sequence appears the reply ends before it.
class ReplyText {
public:
    explicit ReplyText(std::vector<std::string> stopSequences = {});

    // `decoded` is the whole reply so far (the tokens decoded together). Returns the text newly
    // released; once stopped() it returns nothing more.
    std::string update(const std::string& decoded);
    // The reply has ended with `decoded`: releases what was held back (or, after a stop, nothing).
    std::string finish(const std::string& decoded);

    bool stopped() const { return stopped_; }
    // Everything released so far.
    const std::string& text() const { return released_; }

private:
    std::string release(const std::string& decoded, std::size_t end);

    std::vector<std::string> stops_;
    std::string released_;
    bool stopped_ = false;
};

}  // namespace server
