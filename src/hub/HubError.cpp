/*
 * Defines the constructors of the two exception types, which pass the message to
 * std::runtime_error.
 */
#include "hub/HubError.h"

namespace hub {

HubError::HubError(const std::string& message)
    : std::runtime_error(message)
{ }

HubUnreachableError::HubUnreachableError(const std::string& message)
    : HubError(message)
{ }

}  // namespace hub
