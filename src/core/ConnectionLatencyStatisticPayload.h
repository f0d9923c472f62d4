#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>
#include <cstdint>

// One ping round-trip time of a connection.
class ConnectionLatencyStatisticPayload : public SerializablePayload {
public:
    ConnectionLatencyStatisticPayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint16_t connectionId = 0;
    float latency = 0;        // milliseconds
    wxString connectionName;  // the server's name as the connection holds it
};
