#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace remote {

// The server's own words, or an address as typed, as they go into a message for the user: one
// line, without control characters (each run of them one space), each byte that is not part of
// a UTF-8 character replaced by U+FFFD, at most `maxBytes` (cut at a character's start, "..."
// at the end).
std::string serverLine(std::string_view text, std::size_t maxBytes = 200);

// The reason an error answer's body gives: its JSON "error" (a string or an object's "message"),
// "message" or "detail", or a short plain text that is not a page; empty when it gives none.
std::string serverReason(const std::string& body);

}  // namespace remote
