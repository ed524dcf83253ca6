#pragma once

#include <optional>
#include <string>

struct sd_bus;

namespace hub {

// A connection to the system D-Bus, or with `address` to another bus (a private bus in tests);
// null when there is none. Release it with sd_bus_flush_close_unref.
sd_bus* openSystemBus(const std::optional<std::string>& address = std::nullopt);

}  // namespace hub
