/*
 * Declares a device nickname request whose public fields are filled by the sender or by fromXml.
 */
#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>
#include <cstdint>

// A nickname for a device, for the device's server.
class SetDeviceNicknamePayload : public SerializablePayload {
public:
    SetDeviceNicknamePayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    // Written and read as a full 32-bit number, unlike the three 16-bit fields below.
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;
};
