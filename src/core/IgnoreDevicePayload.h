#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>
#include <cstdint>

// A device that a server is to ignore.
class IgnoreDevicePayload : public SerializablePayload {
public:
    IgnoreDevicePayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false;  // only the device with this serial, not every device with these ids
};
