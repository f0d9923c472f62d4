#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>
#include <cstdint>

// A client address that a server is to connect out to, or no longer.
class ReversePayload : public SerializablePayload {
public:
    ReversePayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;    // the server that is to connect out
    wxString clientHost;      // the client address to add or remove
    uint32_t clientPort = 0;  // that address's port
};
