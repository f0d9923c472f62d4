#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>

// Switches a server's relay-lookup feature on or off.
class ToggleLumacastPayload : public SerializablePayload {
public:
    ToggleLumacastPayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    bool on = false;
    wxString serverSerial;  // which server
};
