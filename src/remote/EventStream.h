#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

// Reads a server-sent event stream (text/event-stream) as it arrives, in pieces cut anywhere:
// lines end in "\n", "\r\n" or "\r"; an event's "data:" lines (one space after the colon
// dropped) are joined with "\n" and the event ends at a blank line; comments (":...") and the
// other fields are ignored. Only the data matters for the chat API.
// A line, or an event's data, longer than the limit ends the reading (overflowed()): the events
// before it are given, nothing after it is kept or read, so a peer cannot make it grow without
// bound.
class EventStream {
public:
    // The chat API's events are a few hundred bytes; a whole answer is at most this too.
    static constexpr std::size_t defaultMaxEventBytes = std::size_t{8} << 20;

    explicit EventStream(std::size_t maxEventBytes = defaultMaxEventBytes)
        : maxEventBytes_(maxEventBytes)
    {
    }

    // The data of each event that the bytes complete, in order.
    std::vector<std::string> feed(std::string_view bytes);
    // Bytes of an unfinished line or event are waiting (the stream stopped in an event).
    bool midEvent() const { return !line_.empty() || hasData_; }
    // A line or an event's data went past the limit; nothing more is read.
    bool overflowed() const { return overflowed_; }
    std::size_t maxEventBytes() const { return maxEventBytes_; }

private:
    void takeLine(std::vector<std::string>& events);
    void overflow();

    std::size_t maxEventBytes_;
    std::string line_;
    std::string data_;
    bool hasData_ = false;
    bool afterCarriageReturn_ = false;
    bool overflowed_ = false;
};

}  // namespace remote
