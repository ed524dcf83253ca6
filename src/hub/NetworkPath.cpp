/*
 * Returns the status given at construction, unchanged, on each call.
 */
#include "hub/NetworkPath.h"

namespace hub {

FixedNetworkPath::FixedNetworkPath(NetworkStatus status)
    : status_(status)
{ }

NetworkStatus FixedNetworkPath::current()
{
    return status_;
}

}  // namespace hub
