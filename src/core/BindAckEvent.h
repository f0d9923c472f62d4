#pragma once

#include <wx/object.h>
#include <cstdint>

// A server's answer to a request to use a device.
class BindAckEvent : public wxObject {
public:
    BindAckEvent() = default;

    uint32_t address = 0;  // the server's address of the device
    uint16_t connectionId = 0;
    int32_t code = 0;  // 0: the device is now used here; else the failure code (1, 2, 3, 4, 6 or 7)
};
