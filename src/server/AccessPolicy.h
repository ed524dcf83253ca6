#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Who may use the server. A local server is reachable from every web page the user opens, so:
//  - the Host header must name the address the server serves (a page that rebinds its own
//    DNS name to 127.0.0.1 still sends its own name, and is refused);
//  - a browser request (one with an Origin header) is answered only for the origins given,
//    preflight included, and refused otherwise; there is no "*";
//  - with a key, every request but a preflight needs "Authorization: Bearer KEY", compared in
//    constant time.
// Pure decisions on header values; the server applies them before it reads a body.
class AccessPolicy {
public:
    // `servedHost` is the address the server listens on; a loopback address also accepts the
    // other loopback names (localhost, 127.0.0.1, [::1]); a wildcard address (0.0.0.0, ::)
    // accepts any Host. `extraHosts` are names it is also reached by.
    AccessPolicy(std::string servedHost, std::vector<std::string> extraHosts, std::vector<std::string> allowedOrigins,
                 std::string apiKey);

    // The Host header value, with or without a port.
    bool hostAllowed(std::string_view hostHeader) const;
    // An Origin header value (scheme://host[:port]); compared exactly, without a final slash.
    bool originAllowed(std::string_view origin) const;
    bool keyRequired() const { return !apiKey_.empty(); }
    // The Authorization header value; true when no key is set.
    bool authorized(std::string_view authorization) const;

    // Whether the text names a loopback address or localhost.
    static bool isLoopback(std::string_view host);
    // Whether it names every address of the machine (0.0.0.0, ::, or empty).
    static bool isWildcard(std::string_view host);

private:
    std::vector<std::string> hosts_;  // lower case, without brackets
    bool anyHost_ = false;
    std::vector<std::string> origins_;
    std::string apiKey_;
};

// Equal texts, in a time that depends on the length of `given` only.
bool sameSecret(std::string_view given, std::string_view secret);

}  // namespace server
