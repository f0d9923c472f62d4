#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>
#include <cstdint>

// Toggles an auto-use switch: of a server, a device kind, a port, or a device kind on a port.
class ToggleAutoUsePayload : public SerializablePayload {
public:
    ToggleAutoUsePayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;  // the device's state bits
};
