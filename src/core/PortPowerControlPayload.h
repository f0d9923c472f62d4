#pragma once

#include <wx/object.h>
#include <cstdint>

// Switches the power of a device's server port.
class PortPowerControlPayload : public wxObject {
public:
    PortPowerControlPayload() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool on = false;  // true: power on; false: power off
};
