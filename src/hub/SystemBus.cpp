/*
 * Opens an sd-bus connection, either the system bus or a given address, and reports failure as
 * null.
 */
#include "hub/SystemBus.h"

#include <systemd/sd-bus.h>

namespace hub {

sd_bus* openSystemBus(const std::optional<std::string>& address)
{
    sd_bus* bus = nullptr;
    if (!address)
        return sd_bus_open_system(&bus) < 0 ? nullptr : bus;
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    // A bus client has to say Hello after connecting, which sd_bus_start does only with this flag
    // set.
    if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

}  // namespace hub
