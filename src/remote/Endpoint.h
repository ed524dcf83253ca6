#pragma once

#include <string>

namespace remote {

// The address of an OpenAI-compatible server as the user gives it: "https://host[:port][/path]",
// with or without the API's "/v1" at its end. HTTPS is always accepted (its certificate is
// verified); plain HTTP only for a loopback or private-network address (127.0.0.0/8, ::1,
// localhost, 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10), where the traffic
// stays on this machine or the user's own network, and it is then shown as not encrypted.
class Endpoint {
public:
    // Throws RemoteError with a readable message for an address that is not accepted.
    static Endpoint parse(const std::string& address);

    // The API's root, ending in "/v1", without a final slash.
    const std::string& apiBase() const { return apiBase_; }
    // The host as shown to the user (an IPv6 address in brackets), with its port when given.
    const std::string& displayHost() const { return displayHost_; }
    bool encrypted() const { return encrypted_; }

    std::string modelsUrl() const { return apiBase_ + "/models"; }
    std::string chatUrl() const { return apiBase_ + "/chat/completions"; }

    // Whether `host` (a name or an address, an IPv6 one without brackets) is loopback or on a
    // private network.
    static bool isLocalOrPrivate(const std::string& host);

private:
    std::string apiBase_;
    std::string displayHost_;
    bool encrypted_ = true;
};

}  // namespace remote
