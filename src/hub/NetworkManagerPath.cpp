/*
 * Reads two NetworkManager properties over D-Bus and turns them into a network status. If the bus
 * cannot be opened or the connectivity cannot be read, the default status is returned: reachable
 * and not metered.
 */
#include "hub/NetworkManagerPath.h"

#include "hub/SystemBus.h"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace hub {

namespace {

constexpr const char* service = "org.freedesktop.NetworkManager";
constexpr const char* objectPath = "/org/freedesktop/NetworkManager";
constexpr const char* interface = "org.freedesktop.NetworkManager";
// Three seconds for each call, so the two property reads wait about six at most.
constexpr uint64_t callTimeoutMicroseconds = 3'000'000;

std::optional<unsigned> readProperty(sd_bus* bus, const char* name)
{
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    uint32_t value = 0;
    // 'u' asks for an unsigned 32-bit value; a property of another type is an error and gives no
    // value.
    const int result = sd_bus_get_property_trivial(bus, service, objectPath, interface, name, &error, 'u', &value);
    sd_bus_error_free(&error);
    if (result < 0)
        return std::nullopt;
    return value;
}

}  // namespace

NetworkManagerPath::NetworkManagerPath(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress))
{ }

NetworkStatus NetworkManagerPath::statusFrom(unsigned connectivity, unsigned metered)
{
    NetworkStatus status;
    // Portal, limited and unknown connectivity still count as reachable, so the hub is tried.
    status.reachable = connectivity != ConnectivityNone;
    status.metered = metered == MeteredYes || metered == MeteredGuessYes;
    return status;
}

NetworkStatus NetworkManagerPath::current()
{
    sd_bus* bus = openSystemBus(busAddress_);
    if (!bus)
        return {};
    sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds);
    const auto connectivity = readProperty(bus, "Connectivity");
    // Skipped when the first read failed, which avoids waiting for a second time-out.
    const auto metered = connectivity ? readProperty(bus, "Metered") : std::nullopt;
    sd_bus_flush_close_unref(bus);
    if (!connectivity)
        return {};
    return statusFrom(*connectivity, metered.value_or(MeteredUnknown));
}

}  // namespace hub
