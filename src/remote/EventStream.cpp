/*
 * Splits incoming bytes into lines and lines into events, keeping unfinished parts between calls.
 * feed() gathers a line and hands it to takeLine(), which adds to the event's data or, at a blank
 * line, delivers it. Overflow is final: feed() then ignores its input.
 */
#include "remote/EventStream.h"

namespace remote {

std::vector<std::string> EventStream::feed(std::string_view bytes)
{
    std::vector<std::string> events;
    for (const char c : bytes) {
        if (overflowed_)
            break;
        if (afterCarriageReturn_) {
            afterCarriageReturn_ = false;
            if (c == '\n')
                continue;  // the second half of "\r\n"
        }
        if (c == '\r' || c == '\n') {
            afterCarriageReturn_ = c == '\r';
            takeLine(events);
        } else if (line_.size() == maxEventBytes_) {
            overflow();
        } else {
            line_ += c;
        }
    }
    return events;
}

void EventStream::overflow()
{
    overflowed_ = true;
    // Swapping with a temporary gives up the buffer's memory, which clear() may keep.
    std::string().swap(line_);
    std::string().swap(data_);
    hasData_ = false;
}

void EventStream::takeLine(std::vector<std::string>& events)
{
    if (line_.empty()) {
        // hasData_ and not the text decides, so a lone "data:" line still yields an empty event.
        if (hasData_)
            events.push_back(std::move(data_));
        data_.clear();
        hasData_ = false;
        return;
    }
    const auto colon = line_.find(':');
    if (colon != 0) {
        const std::string_view field = std::string_view(line_).substr(0, colon);
        std::string_view value;
        if (colon != std::string::npos) {
            value = std::string_view(line_).substr(colon + 1);
            if (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
        }
        if (field == "data") {
            // The extra 1 is the "\n" that joins this line to earlier data.
            if (data_.size() + (hasData_ ? 1 : 0) + value.size() > maxEventBytes_) {
                overflow();
                return;
            }
            if (hasData_)
                data_ += '\n';
            data_ += value;
            hasData_ = true;
        }
    }
    line_.clear();
}

}  // namespace remote
