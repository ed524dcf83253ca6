/*
 * Turns a server address as typed into an API root, a host to display and an encrypted flag, or
 * throws RemoteError saying why not. parse() trims the text, cuts it into scheme, host, port and
 * path, and builds the results from those pieces once they have passed their checks.
 * isLocalOrPrivate() comes last because it expects a host without brackets or port, already
 * checked for form; its answer decides whether plain HTTP is accepted. It judges the text alone
 * and resolves no name.
 */
#include "remote/Endpoint.h"

#include "remote/RemoteError.h"
#include "remote/ServerText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace remote {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool validPort(const std::string& port)
{
    // The length limit comes before std::stoi, which would throw on a number too large for an int;
    // five digits give at most 99999. Leading zeros pass, so "08080" is valid here.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit))
        return false;
    const int value = std::stoi(port);
    return value > 0 && value < 65536;
}

bool validName(const std::string& host)
{
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

}  // namespace

bool Endpoint::isLocalOrPrivate(const std::string& hostText)
{
    const std::string host = lower(hostText);
    // ".localhost" is 10 characters long, so the size test demands something before the dot.
    if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost")))
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 ||
            (a >> 16) == 0xA9FE;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(v6.s6_addr, loopback, 16) == 0)
            return true;
        // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match, which is
        // fc00::/7.
        if ((v6.s6_addr[0] & 0xFE) == 0xFC)  // unique local
            return true;
        if (v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80)  // link-local
            return true;
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(v6.s6_addr, mapped, 12) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
            return isLocalOrPrivate(text);
        }
    }
    // Other names end up here, even one that would resolve to a private address.
    return false;
}

Endpoint Endpoint::parse(const std::string& given)
{
    std::string address = given;
    address.erase(0, address.find_first_not_of(" \t\r\n"));
    // For blank input the line above has emptied the string, and npos + 1 wraps to 0, so this
    // erase is harmless; the missing "://" then refuses the address.
    address.erase(address.find_last_not_of(" \t\r\n") + 1);
    const auto refuse = [&](const std::string& why) -> RemoteError {
        return RemoteError("The server address \"" + serverLine(given) + "\" is not accepted: " + why);
    };
    const auto schemeEnd = address.find("://");
    if (schemeEnd == std::string::npos)
        throw refuse("it must start with https:// (or http:// for an address on this computer or your own network)");
    const std::string scheme = lower(address.substr(0, schemeEnd));
    if (scheme != "https" && scheme != "http")
        throw refuse("it must start with https:// or http://");
    std::string rest = address.substr(schemeEnd + 3);
    if (rest.find_first_of("?#@ \t") != std::string::npos)
        throw refuse("it may hold a host, a port and a path, but no user name, query or spaces");
    // the connection would refuse them, or a zero byte would end the address early
    if (std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        throw refuse("it holds a control character");
    const auto pathStart = rest.find('/');
    const std::string authority = rest.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    // Final slashes go first so that "/v1/" is recognised below as already ending in "/v1".
    while (!path.empty() && path.back() == '/')
        path.pop_back();

    std::string host;
    std::string port;
    // Kept apart from port being empty, so that "host:" is refused for its missing number instead
    // of being read as having no port.
    bool portGiven = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            throw refuse("its IPv6 address has no closing bracket");
        host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                throw refuse("it has text after its IPv6 address");
            port = after.substr(1);
            portGiven = true;
        }
        in6_addr v6{};
        if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            throw refuse("\"" + serverLine(host) + "\" is not an IPv6 address");
    } else {
        // An IPv6 address without brackets fails through this split: "::1" leaves an empty host,
        // and "fe80::1" leaves the port ":1".
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            portGiven = true;
        }
        if (!validName(host))
            throw refuse("it names no host");
        // "127.1", "0x7f000001" or "017.0.0.1" are IPv4 addresses to the resolver, each another
        // than it shows; only the usual form is shown, and checked, as what it is
        in_addr v4{};
        if (inet_aton(host.c_str(), &v4) != 0 && inet_pton(AF_INET, host.c_str(), &v4) != 1)
            throw refuse("write its IPv4 address as four numbers from 0 to 255, such as 192.168.1.20");
    }
    if (portGiven && !validPort(port))
        throw refuse("its port must be a number from 1 to 65535");
    if (portGiven)
        port = std::to_string(std::stoi(port));  // "08080" is port 8080, shown as such

    Endpoint endpoint;
    endpoint.encrypted_ = scheme == "https";
    // Needs the bare host: with brackets or a port attached, inet_pton would not recognise an
    // address.
    if (!endpoint.encrypted_ && !isLocalOrPrivate(host))
        throw refuse("plain http:// is accepted only for an address on this computer or a private network; "
                     "use https://");
    // A colon in the host can only mean IPv6 here, since validName() refuses it in the other
    // branch.
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + lower(host) + "]" : lower(host);
    endpoint.displayHost_ = port.empty() ? shownHost : shownHost + ":" + port;
    // An empty path becomes "/v1", "/api" becomes "/api/v1", and "/v1" stays as it is.
    if (!path.ends_with("/v1"))
        path += "/v1";
    endpoint.apiBase_ = scheme + "://" + endpoint.displayHost_ + path;
    return endpoint;
}

}  // namespace remote
