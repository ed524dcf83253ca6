#pragma once

#include <stdexcept>
#include <string>

namespace hub {

// What went wrong, in the terms a person is told: the window says it in plain words and keeps
// what() as the details.
enum class HubErrorKind {
    Other,
    NoNetwork,  // the system reports no network connection
    Metered,  // the connection is metered: nothing is downloaded over it
    Unreachable,  // the hub could not be reached: name resolution, connection, TLS, time-out, a dropped transfer
    Refused,  // the hub answered no (HTTP 4xx): access refused, no such repository or file
    HubFailed,  // the hub failed (HTTP 5xx) or sent something wrong (malformed, wrong size or content)
    DiskFull,  // no space left on this computer for the files
    LocalFiles,  // the model folder's files could not be written or read on this computer
    Cancelled,  // the download was cancelled (HubOptions::cancel)
};

// Every failure of the download client; what() is a readable message for the user.
class HubError : public std::runtime_error {
public:
    explicit HubError(const std::string& message, HubErrorKind kind = HubErrorKind::Other);

    HubErrorKind kind() const { return kind_; }

private:
    HubErrorKind kind_;
};

// The hub could not be reached although the system reports a network: no name resolution, refused
// or timed-out connection, TLS failure, a dropped transfer (kind Unreachable) or a server error
// (5xx, kind HubFailed). The client falls back to the local copy on this error where that is safe.
class HubUnreachableError : public HubError {
public:
    explicit HubUnreachableError(const std::string& message, HubErrorKind kind = HubErrorKind::Unreachable);
};

}  // namespace hub
