#pragma once

#include <stdexcept>
#include <string>

namespace hub {

// Every failure of the download client; what() is a readable message for the user.
class HubError : public std::runtime_error {
public:
    explicit HubError(const std::string& message);
};

// The hub could not be reached although the system reports a network: no name resolution, refused
// or timed-out connection, TLS failure, a dropped transfer or a server error (5xx). The client
// falls back to the local copy on this error where that is safe.
class HubUnreachableError : public HubError {
public:
    explicit HubUnreachableError(const std::string& message);
};

}  // namespace hub
