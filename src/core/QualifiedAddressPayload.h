#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>
#include <cstdint>

// One device of one connection.
class QualifiedAddressPayload : public SerializablePayload {
public:
    QualifiedAddressPayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;  // the server's address of the device
    uint16_t connectionId = 0;
};
