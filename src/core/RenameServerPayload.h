#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>

// A new name for the server with this serial.
class RenameServerPayload : public SerializablePayload {
public:
    RenameServerPayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;  // which server
    wxString serverName;    // its new name
};
