// Who may call the server: the Host a request is addressed to, the page it comes from, its key.
#include "server/AccessPolicy.h"
#include "server/ServerOptions.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using server::AccessPolicy;

TEST(AccessPolicy, HostMustBeTheServedAddress)
{
    // The arguments are the served address, further host names, allowed origins and the key.
    const AccessPolicy loopback("127.0.0.1", {}, {}, "");
    for (const char* allowed : {"localhost", "localhost:8080", "LOCALHOST.", "127.0.0.1:8080", "127.1.2.3", "[::1]:8080"})
        EXPECT_TRUE(loopback.hostAllowed(allowed)) << allowed;
    // Names that merely begin with an allowed one are refused, and so are malformed values: a port
    // that is not a number, a second port, an IPv6 address without both brackets.
    for (const char* refused : {"", "evil.example", "evil.example:8080", "localhost.evil.example", "127.0.0.1.nip.io",
                                "192.168.1.2", "localhost:80x", "::1", "[::1", "localhost:8080:1"})
        EXPECT_FALSE(loopback.hostAllowed(refused)) << refused;

    // Serving a LAN address adds that address and the listed name; localhost stays allowed.
    const AccessPolicy lan("192.168.1.20", {"mybox.lan"}, {}, "key");
    for (const char* allowed : {"192.168.1.20:8080", "mybox.lan", "localhost"})
        EXPECT_TRUE(lan.hostAllowed(allowed)) << allowed;
    EXPECT_FALSE(lan.hostAllowed("evil.example"));

    // On the wildcard address any well-formed name passes, but one with a space in it still fails.
    const AccessPolicy everywhere("0.0.0.0", {}, {}, "key");
    EXPECT_TRUE(everywhere.hostAllowed("whatever.example"));
    EXPECT_FALSE(everywhere.hostAllowed("bad host"));
}

TEST(AccessPolicy, OnlyTheGivenOrigins)
{
    const AccessPolicy none("127.0.0.1", {}, {}, "");
    EXPECT_FALSE(none.originAllowed("http://localhost:3000"));
    // Browsers send the word "null" for a page with an opaque origin, such as a sandboxed frame.
    EXPECT_FALSE(none.originAllowed("null"));
    // The trailing slash given here and the case of the scheme do not matter; another port or a
    // longer host name makes another origin.
    const AccessPolicy some("127.0.0.1", {}, {"http://localhost:3000/", "https://notes.example"}, "");
    EXPECT_TRUE(some.originAllowed("http://localhost:3000"));
    EXPECT_TRUE(some.originAllowed("HTTPS://notes.example"));
    EXPECT_FALSE(some.originAllowed("http://localhost:3001"));
    EXPECT_FALSE(some.originAllowed("https://notes.example.evil.example"));
}

TEST(AccessPolicy, BearerKey)
{
    const AccessPolicy open("127.0.0.1", {}, {}, "");
    // With no key configured, a request without the header is authorized.
    EXPECT_TRUE(open.authorized(""));
    const AccessPolicy keyed("127.0.0.1", {}, {}, "sk-local-123");
    EXPECT_TRUE(keyed.authorized("Bearer sk-local-123"));
    EXPECT_TRUE(keyed.authorized("bearer  sk-local-123 "));
    // Near misses: no scheme, no key, one character short, one too many, another scheme, and a
    // different last character.
    for (const char* refused : {"", "sk-local-123", "Bearer ", "Bearer sk-local-12", "Bearer sk-local-1234",
                                "Basic c2stbG9jYWwtMTIz", "Bearer sk-local-124"})
        EXPECT_FALSE(keyed.authorized(refused)) << refused;
}

TEST(ServerOptions, RefusesToServeOtherComputersWithoutAKey)
{
    server::ServerOptions options;
    EXPECT_NO_THROW(options.validate());
    for (const char* host : {"0.0.0.0", "::", "192.168.1.20", "example.lan"}) {
        options.host = host;
        // Cleared each round, as the round before left a key behind.
        options.apiKey.clear();
        EXPECT_THROW(options.validate(), std::invalid_argument) << host;
        options.apiKey = "key";
        EXPECT_NO_THROW(options.validate()) << host;
    }
    // Back to the defaults, so that the "*" alone causes the refusal.
    options = {};
    options.allowedOrigins = {"*"};
    EXPECT_THROW(options.validate(), std::invalid_argument);
}

}  // namespace
