#include "remote/Endpoint.h"
#include "remote/RemoteError.h"

#include <gtest/gtest.h>

using remote::Endpoint;

namespace {

struct Accepted {
    const char* address;
    const char* apiBase;
    const char* host;
    bool encrypted;
};

TEST(Endpoint, AcceptsHttpsAnywhereAndHttpOnlyOnThisComputerOrAPrivateNetwork)
{
    const Accepted cases[] = {
        {"https://gpu.example.org", "https://gpu.example.org/v1", "gpu.example.org", true},
        {"https://GPU.example.org:8443/v1/", "https://gpu.example.org:8443/v1", "gpu.example.org:8443", true},
        {"https://example.org/team/llm", "https://example.org/team/llm/v1", "example.org", true},
        {"  http://127.0.0.1:8080  ", "http://127.0.0.1:8080/v1", "127.0.0.1:8080", false},
        {"http://localhost:11434/v1", "http://localhost:11434/v1", "localhost:11434", false},
        {"http://10.1.2.3:8000", "http://10.1.2.3:8000/v1", "10.1.2.3:8000", false},
        {"http://172.16.0.9", "http://172.16.0.9/v1", "172.16.0.9", false},
        {"http://172.31.255.1", "http://172.31.255.1/v1", "172.31.255.1", false},
        {"http://192.168.1.20:8000", "http://192.168.1.20:8000/v1", "192.168.1.20:8000", false},
        {"http://169.254.10.1", "http://169.254.10.1/v1", "169.254.10.1", false},
        {"http://[::1]:8080", "http://[::1]:8080/v1", "[::1]:8080", false},
        {"http://[fd12:3456::1]:8000", "http://[fd12:3456::1]:8000/v1", "[fd12:3456::1]:8000", false},
        {"http://[fe80::1]", "http://[fe80::1]/v1", "[fe80::1]", false},
        {"http://[::ffff:192.168.0.2]", "http://[::ffff:192.168.0.2]/v1", "[::ffff:192.168.0.2]", false},
        {"http://localhost:08080", "http://localhost:8080/v1", "localhost:8080", false},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.address);
        const Endpoint endpoint = Endpoint::parse(c.address);
        EXPECT_EQ(endpoint.apiBase(), c.apiBase);
        EXPECT_EQ(endpoint.displayHost(), c.host);
        EXPECT_EQ(endpoint.encrypted(), c.encrypted);
    }
    EXPECT_EQ(Endpoint::parse("http://127.0.0.1:8080").chatUrl(), "http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_EQ(Endpoint::parse("http://127.0.0.1:8080/v1").modelsUrl(), "http://127.0.0.1:8080/v1/models");
}

TEST(Endpoint, RefusesPlainHttpToTheInternetAndAddressesItCannotUse)
{
    const std::pair<std::string, const char*> cases[] = {
        {"http://gpu.example.org", "plain http:// is accepted only"},
        {"http://8.8.8.8:8000", "plain http:// is accepted only"},
        {"http://172.32.0.1", "plain http:// is accepted only"},
        {"http://192.169.0.1", "plain http:// is accepted only"},
        {"http://[2001:db8::1]", "plain http:// is accepted only"},
        {"http://[::ffff:8.8.8.8]", "plain http:// is accepted only"},
        {"http://localhost.example.org", "plain http:// is accepted only"},
        {"gpu.example.org:8000", "must start with https://"},
        {"ftp://gpu.example.org", "must start with https:// or http://"},
        {"https://", "names no host"},
        {"https://user:secret@gpu.example.org", "no user name"},
        {"https://gpu.example.org/v1?key=1", "no user name, query"},
        {"https://gpu.example.org:0", "port must be a number"},
        {"https://gpu.example.org:99999", "port must be a number"},
        {"https://gpu.example.org:", "port must be a number"},
        {"https://[::1", "no closing bracket"},
        {"https://[not-v6]", "is not an IPv6 address"},
        {"https://[::1\xff]", "\"::1\xef\xbf\xbd\" is not an IPv6 address"},
        {"https://gpu example.org", "no user name, query or spaces"},
        {"http://localhost/v1\x01", "control character"},
        {std::string("https://gpu.example.org/v1\0/evil", 32), "\"https://gpu.example.org/v1 /evil\" is not accepted: it holds a control character"},
        {"http://127.1:8000", "four numbers from 0 to 255"},
        {"http://0x7f000001", "four numbers from 0 to 255"},
        {"http://017.0.0.1", "four numbers from 0 to 255"},
        {"https://0.11", "four numbers from 0 to 255"},
    };
    for (const auto& [address, why] : cases) {
        SCOPED_TRACE(address);
        try {
            Endpoint::parse(address);
            ADD_FAILURE() << "accepted";
        } catch (const remote::RemoteError& error) {
            EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
        }
    }
}

}  // namespace
