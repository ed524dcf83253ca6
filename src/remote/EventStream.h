#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace remote {

// Reads a server-sent event stream (text/event-stream) as it arrives, in pieces cut anywhere:
// lines end in "\n", "\r\n" or "\r"; an event's "data:" lines (one space after the colon
// dropped) are joined with "\n" and the event ends at a blank line; comments (":...") and the
// other fields are ignored. Only the data matters for the chat API.
class EventStream {
public:
    // The data of each event that the bytes complete, in order.
    std::vector<std::string> feed(std::string_view bytes);
    // Bytes of an unfinished line or event are waiting (the stream stopped in an event).
    bool midEvent() const { return !line_.empty() || hasData_; }

private:
    void takeLine(std::vector<std::string>& events);

    std::string line_;
    std::string data_;
    bool hasData_ = false;
    bool afterCarriageReturn_ = false;
};

}  // namespace remote
