#pragma once

#include <cstddef>
#include <string>

namespace remote {

// The chat API's reply read from its events' data, one event at a time: the text of the first
// choice's "delta" pieces, the server's reason for ending it ("finish_reason") and the stream's
// end ("[DONE]"). An event that is not the API's JSON, or that carries an error, throws
// RemoteError naming the host; nothing is read after it nor after the end.
class ReplyEvents {
public:
    explicit ReplyEvents(std::string host);

    // Reads one event's data; true when it added a piece of text.
    bool take(const std::string& data);
    // Reads an answer the server gave whole rather than streamed (its "message").
    void takeWhole(const std::string& body);

    const std::string& text() const { return text_; }
    std::size_t pieces() const { return pieces_; }
    const std::string& finishReason() const { return finishReason_; }
    // "[DONE]" came: what follows it is not read.
    bool done() const { return done_; }
    // The server said it was done, by "[DONE]" or by a reason for ending.
    bool ended() const { return done_ || !finishReason_.empty(); }

private:
    [[noreturn]] void fail(const std::string& message);

    std::string host_;
    std::string text_;
    std::size_t pieces_ = 0;
    std::string finishReason_;
    bool done_ = false;
    bool failed_ = false;
};

}  // namespace remote
