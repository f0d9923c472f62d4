#pragma once

#include <wx/object.h>
#include <cstdint>

// A server's answer to how long a device has been in use.
class GetTimeInUseAckPayload : public wxObject {
public:
    GetTimeInUseAckPayload() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int64_t inUseSince = 0;  // seconds since 1 January 1970
};
