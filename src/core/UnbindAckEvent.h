#pragma once

#include <wx/object.h>
#include <cstdint>

// A server's answer to a request to stop using a device.
class UnbindAckEvent : public wxObject {
public:
    UnbindAckEvent() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t code = 0;  // the result the server's answer carries, unchanged
};
