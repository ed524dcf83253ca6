#pragma once

#include <stdexcept>
#include <string>

namespace remote {

// A failure talking to the chat server, with a readable message that names the server's host
// and, for an HTTP status, the status and the server's own reason. Never holds the API key.
class RemoteError : public std::runtime_error {
public:
    explicit RemoteError(const std::string& message);
};

}  // namespace remote
