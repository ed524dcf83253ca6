/*
 * Passes the message to std::runtime_error, whose what() returns it.
 */
#include "remote/RemoteError.h"

namespace remote {

RemoteError::RemoteError(const std::string& message)
    : std::runtime_error(message)
{ }

}  // namespace remote
