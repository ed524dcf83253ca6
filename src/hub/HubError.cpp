/*
 * Builds the client's exceptions: std::runtime_error holds the message, and the kind is stored
 * beside it.
 */
#include "hub/HubError.h"

namespace hub {

HubError::HubError(const std::string& message, HubErrorKind kind)
    : std::runtime_error(message)
    , kind_(kind)
{ }

HubUnreachableError::HubUnreachableError(const std::string& message, HubErrorKind kind)
    : HubError(message, kind)
{ }

}  // namespace hub
