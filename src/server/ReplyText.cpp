#include "server/ReplyText.h"

#include <algorithm>
#include <string_view>

namespace server {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

ReplyText::ReplyText(std::vector<std::string> stopSequences)
    : stops_(std::move(stopSequences))
{
    std::erase_if(stops_, [](const std::string& stop) { return stop.empty(); });
}

std::string ReplyText::release(const std::string& decoded, std::size_t end)
{
    // Byte-level decoding only appends; should an earlier piece ever read differently, what
    // was sent stays as it was and only what lies beyond it is added.
    if (end <= released_.size() || decoded.compare(0, released_.size(), released_) != 0)
        return {};
    std::string piece = decoded.substr(released_.size(), end - released_.size());
    released_ += piece;
    return piece;
}

std::string ReplyText::update(const std::string& decoded)
{
    if (stopped_)
        return {};
    // The text released so far holds no whole stop sequence, so one can only end after it.
    std::size_t earliest = std::string::npos;
    for (const std::string& stop : stops_) {
        const std::size_t from = released_.size() >= stop.size() ? released_.size() - stop.size() + 1 : 0;
        const std::size_t at = decoded.find(stop, from);
        earliest = std::min(earliest, at);
    }
    if (earliest != std::string::npos) {
        stopped_ = true;
        return release(decoded, earliest);
    }
    std::size_t end = decoded.size();
    while (end >= kReplacement.size() && std::string_view(decoded).substr(end - kReplacement.size(), kReplacement.size()) == kReplacement)
        end -= kReplacement.size();
    std::size_t held = 0;
    for (const std::string& stop : stops_) {
        for (std::size_t length = std::min(stop.size() - 1, end); length > held; --length) {
            if (std::string_view(decoded).substr(end - length, length) == std::string_view(stop).substr(0, length)) {
                held = length;
                break;
            }
        }
    }
    return release(decoded, end - held);
}

std::string ReplyText::finish(const std::string& decoded)
{
    if (stopped_)
        return {};
    std::string piece = update(decoded);
    if (stopped_)
        return piece;
    return piece + release(decoded, decoded.size());
}

}  // namespace server
