#pragma once

#include <wx/object.h>
#include <cstdint>

// Asks the user for the password of a device.
class RequestDevicePasswordPayload : public wxObject {
public:
    RequestDevicePasswordPayload() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool askUserName = false;  // the password window also asks for a user name
};
