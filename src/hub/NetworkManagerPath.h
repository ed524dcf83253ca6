#pragma once

#include "hub/NetworkPath.h"

#include <optional>
#include <string>

namespace hub {

// Asks NetworkManager over the system D-Bus for its `Connectivity` and `Metered` properties.
// Without NetworkManager (no system bus, or nobody owns its name) the network counts as reachable
// and not metered, so that the hub is tried and the local copy is the fallback.
class NetworkManagerPath : public NetworkPath {
public:
    // `busAddress` picks a bus other than the system bus (a private bus in tests).
    explicit NetworkManagerPath(std::optional<std::string> busAddress = std::nullopt);
    NetworkStatus current() override;

    // NetworkManager's NMConnectivityState and NMMetered values.
    enum Connectivity : unsigned {
        ConnectivityUnknown = 0,
        ConnectivityNone = 1,
        ConnectivityPortal = 2,
        ConnectivityLimited = 3,
        ConnectivityFull = 4
    };
    enum Metered : unsigned {
        MeteredUnknown = 0,
        MeteredYes = 1,
        MeteredNo = 2,
        MeteredGuessYes = 3,
        MeteredGuessNo = 4
    };
    static NetworkStatus statusFrom(unsigned connectivity, unsigned metered);

private:
    std::optional<std::string> busAddress_;
};

}  // namespace hub
