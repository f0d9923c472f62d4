#pragma once

#include <wx/object.h>
#include <cstdint>

// A server's answer to how long a device has been in use.
class GetTimeInUseAckPayload : public wxObject {
public:
    GetTimeInUseAckPayload() = default;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    // How long the device has been in use, in seconds. Some servers send the moment it came
    // into use instead (seconds since 1 January 1970); the reader tells the two apart.
    int64_t secondsInUse = 0;
};
