/*
 * Reads one UPower property over a D-Bus connection opened for the call and closed after it.
 */
#include "session/PowerSupply.h"

#include "hub/SystemBus.h"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace {

constexpr const char* service = "org.freedesktop.UPower";
constexpr const char* objectPath = "/org/freedesktop/UPower";
constexpr const char* interface = "org.freedesktop.UPower";
constexpr uint64_t callTimeoutMicroseconds = 1'000'000;

}  // namespace

bool PowerSupply::onBattery(const std::optional<std::string>& busAddress)
{
    sd_bus* bus = hub::openSystemBus(busAddress);
    if (!bus)
        return false;
    // A service that hangs would otherwise hold the caller for sd-bus's much longer default
    // timeout.
    sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds);
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    int value = 0;  // D-Bus booleans arrive as an int
    const int result =
        sd_bus_get_property_trivial(bus, service, objectPath, interface, "OnBattery", &error, 'b', &value);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    // A failed call returns a negative number, so it counts as mains power.
    return result >= 0 && value != 0;
}
