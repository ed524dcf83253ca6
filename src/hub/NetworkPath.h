#pragma once

namespace hub {

// What the system says about the current network connection.
struct NetworkStatus {
    bool reachable = true;
    // The connection costs the user (a phone hotspot, a mobile link): no large downloads on it.
    bool metered = false;
};

// Source of the network status; the client asks it once per snapshot. An interface so that the
// client can be run against a given status.
class NetworkPath {
public:
    virtual ~NetworkPath() = default;
    virtual NetworkStatus current() = 0;
};

// A status fixed by the caller (e.g. a command-line switch, or a test).
class FixedNetworkPath : public NetworkPath {
public:
    explicit FixedNetworkPath(NetworkStatus status);
    NetworkStatus current() override;

private:
    NetworkStatus status_;
};

}  // namespace hub
