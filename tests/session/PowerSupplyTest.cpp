#include "session/PowerSupply.h"

#include "PrivateBus.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstddef>

namespace {

struct UPowerState {
    // sd-bus reads a "b" property through an int pointer, so a one-byte bool here would be read
    // past its end.
    int onBattery = 0;  // a D-Bus boolean
};

const sd_bus_vtable upowerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("OnBattery", "b", nullptr, offsetof(UPowerState, onBattery), 0),
    SD_BUS_VTABLE_END,
};

TEST(PowerSupply, ReadsOnBatteryFromUPowerAndCountsAsMainsWithoutIt)
{
    PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "dbus-daemon is not available";
    EXPECT_FALSE(PowerSupply::onBattery(bus.address())) << "without UPower the computer counts as on mains power";

    UPowerState state;
    bus.startService("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.UPower", upowerVtable,
                     &state);
    EXPECT_FALSE(PowerSupply::onBattery(bus.address()));
    state.onBattery = 1;
    EXPECT_TRUE(PowerSupply::onBattery(bus.address()));
    state.onBattery = 0;
    EXPECT_FALSE(PowerSupply::onBattery(bus.address()));
}

TEST(PowerSupply, NoBusCountsAsMains)
{
    EXPECT_FALSE(PowerSupply::onBattery("unix:path=/nonexistent/ondrel-test-bus"));
}

}  // namespace
