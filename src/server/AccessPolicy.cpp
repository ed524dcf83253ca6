/*
 * Decides from header values whether a request may be served. The constructor brings the
 * configured hosts and origins into one form, lower case and without brackets or final slashes,
 * and hostAllowed() and originAllowed() bring the header into that same form before looking for an
 * exact match. authorized() takes the key out of the Authorization header and leaves the
 * comparison to sameSecret(). The three checks are independent of one another, and none changes
 * the object.
 */
#include "server/AccessPolicy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace server {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The host part of a Host header: "[::1]:8080" -> "::1", "localhost:8080" -> "localhost".
// Nothing when the text is not a host with an optional numeric port.
std::optional<std::string> hostName(std::string_view header)
{
    std::string_view name = header;
    std::string_view port;
    if (header.starts_with('[')) {
        const auto close = header.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        name = header.substr(1, close - 1);
        const std::string_view rest = header.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':'))
                return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = header.rfind(':'); colon != std::string_view::npos) {
        name = header.substr(0, colon);
        port = header.substr(colon + 1);
        if (name.find(':') != std::string_view::npos)
            return std::nullopt;  // an IPv6 address must be in brackets
    }
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto nameCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '_';
    };
    // An empty port passes, so "localhost:" counts as "localhost". An empty name does not.
    if (name.empty() || !std::all_of(name.begin(), name.end(), nameCharacter) ||
        (!port.empty() && !std::all_of(port.begin(), port.end(), digit)))
        return std::nullopt;
    if (name.ends_with('.'))
        name.remove_suffix(1);  // "localhost." is localhost
    return lower(name);
}

std::string withoutBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return lower(host);
}

}  // namespace

bool AccessPolicy::isLoopback(std::string_view host)
{
    const std::string name = withoutBrackets(host);
    if (name == "localhost" || name.ends_with(".localhost"))
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool AccessPolicy::isWildcard(std::string_view host)
{
    const std::string name = withoutBrackets(host);
    return name.empty() || name == "0.0.0.0" || name == "::";
}

AccessPolicy::AccessPolicy(std::string servedHost, std::vector<std::string> extraHosts,
                           std::vector<std::string> allowedOrigins, std::string apiKey)
    : apiKey_(std::move(apiKey))
{
    // A wildcard address says nothing about which name clients will use, so hostAllowed() then
    // accepts every well-formed Host header.
    anyHost_ = isWildcard(servedHost);
    hosts_ = {"localhost", "127.0.0.1", "::1"};
    if (!isLoopback(servedHost))
        hosts_.push_back(withoutBrackets(servedHost));
    // Extra hosts must be given without a port or final dot: hostName() strips both from the
    // header, so an entry such as "box:8080" would never match.
    for (const std::string& host : extraHosts)
        hosts_.push_back(withoutBrackets(host));
    for (std::string& origin : allowedOrigins) {
        // originAllowed() treats the header the same way; the two must change together or
        // configured origins stop matching.
        while (origin.ends_with('/'))
            origin.pop_back();
        origins_.push_back(lower(origin));
    }
}

bool AccessPolicy::hostAllowed(std::string_view hostHeader) const
{
    // Parsing comes before the wildcard test, so a malformed header is refused even when any host
    // is accepted.
    const auto name = hostName(hostHeader);
    if (!name)
        return false;
    if (anyHost_)
        return true;
    if (std::find(hosts_.begin(), hosts_.end(), *name) != hosts_.end())
        return true;
    // any address of 127.0.0.0/8 when the server is on loopback
    in_addr v4{};
    return inet_pton(AF_INET, name->c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127 &&
           std::find(hosts_.begin(), hosts_.end(), "127.0.0.1") != hosts_.end();
}

bool AccessPolicy::originAllowed(std::string_view origin) const
{
    std::string given = lower(origin);
    while (given.ends_with('/'))
        given.pop_back();
    return std::find(origins_.begin(), origins_.end(), given) != origins_.end();
}

bool AccessPolicy::authorized(std::string_view authorization) const
{
    if (apiKey_.empty())
        return true;
    constexpr std::string_view scheme = "Bearer ";
    // The scheme name is matched in any letter case, but the key after it keeps its case. The size
    // test makes sure that the prefix is there to cut off.
    if (authorization.size() < scheme.size() || lower(authorization.substr(0, scheme.size())) != "bearer ")
        return false;
    std::string_view given = authorization.substr(scheme.size());
    while (!given.empty() && given.front() == ' ')
        given.remove_prefix(1);
    while (!given.empty() && given.back() == ' ')
        given.remove_suffix(1);
    return sameSecret(given, apiKey_);
}

bool sameSecret(std::string_view given, std::string_view secret)
{
    // Every byte of `given` is compared with a byte of the secret (cycling through it), so the
    // time says nothing about where the first difference is, nor about the secret's length.
    if (secret.empty())
        return false;
    // A length mismatch is recorded here instead of returning early. It is needed for the result
    // too: "abab" against the secret "ab" matches at every byte of the cycle, and just this 1
    // makes it unequal.
    unsigned char difference = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    return difference == 0 && !given.empty();
}

}  // namespace server
