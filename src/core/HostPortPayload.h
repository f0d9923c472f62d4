#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>
#include <cstdint>

// A server address of the manual list.
class HostPortPayload : public SerializablePayload {
public:
    HostPortPayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString host;
    int32_t port = 0;
};
