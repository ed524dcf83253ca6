#pragma once

#include <optional>
#include <string>

// Whether the computer runs on its battery, as UPower tells over the system D-Bus (its
// `OnBattery` property). Without UPower (no system bus, or nobody owns its name) the computer
// counts as on mains power. A call blocks for at most a second: ask off the GUI thread.
class PowerSupply {
public:
    // `busAddress` picks a bus other than the system bus (a private bus in tests).
    static bool onBattery(const std::optional<std::string>& busAddress = std::nullopt);
};
