#pragma once

#include "core/PayloadTypes.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// The settings that a server reports as changed. The relay fields are 0 when the server's
// message is too short to carry them.
class ServerConfigChangedEvent : public wxObject {
public:
    ServerConfigChangedEvent() = default;

    uint16_t connectionId = 0;
    wxString serverName;  // empty when the server sent none
    wxString secondText;  // the text that follows the name in the server's message
    bool lumacastAvailable = false;
    bool lumacastEnabled = false;
    Identifier lumacastId{};
    uint32_t lumacastPin = 0;
    bool lumacastAuthorized = false;
};
