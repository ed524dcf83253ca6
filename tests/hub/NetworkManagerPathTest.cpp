#include "hub/NetworkManagerPath.h"

#include "PrivateBus.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>

namespace {

// What the object answering as NetworkManager holds for the two properties the client reads.
struct NetworkManagerState {
    uint32_t connectivity = 4;
    uint32_t metered = 2;
};

const sd_bus_vtable networkManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Connectivity", "u", nullptr, offsetof(NetworkManagerState, connectivity), 0),
    SD_BUS_PROPERTY("Metered", "u", nullptr, offsetof(NetworkManagerState, metered), 0),
    SD_BUS_VTABLE_END,
};

TEST(NetworkManagerPath, ReadsConnectivityAndMeteredOverDBus)
{
    PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "dbus-daemon is not available";

    hub::NetworkManagerPath path(bus.address());
    const auto absent = path.current();
    EXPECT_TRUE(absent.reachable) << "without NetworkManager the network counts as reachable";
    EXPECT_FALSE(absent.metered);

    NetworkManagerState state;
    bus.startService("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                     "org.freedesktop.NetworkManager", networkManagerVtable, &state);
    struct Case {
        uint32_t connectivity, metered;
        bool reachable, isMetered;
    };
    const Case cases[] = {
        {4, 2, true, false},  // full, not metered
        {4, 1, true, true},  // metered
        {4, 3, true, true},  // guessed metered (a phone hotspot)
        {4, 4, true, false},  // guessed not metered
        {1, 0, false, false},  // no connectivity
        {0, 0, true, false},  // NetworkManager cannot tell: try the hub
        {3, 2, true, false},  // limited: the hub may still answer; the local copy is the fallback
    };
    for (const auto& c : cases) {
        state.connectivity = c.connectivity;
        state.metered = c.metered;
        const auto status = path.current();
        EXPECT_EQ(status.reachable, c.reachable) << c.connectivity << "/" << c.metered;
        EXPECT_EQ(status.metered, c.isMetered) << c.connectivity << "/" << c.metered;
    }
}

TEST(NetworkManagerPath, NoBusCountsAsReachable)
{
    const auto status = hub::NetworkManagerPath("unix:path=/nonexistent/hub-test-bus").current();
    EXPECT_TRUE(status.reachable);
    EXPECT_FALSE(status.metered);
}

}  // namespace
