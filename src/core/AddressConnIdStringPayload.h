#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>
#include <cstdint>

// A text for one device of one connection; what the text means depends on the event.
class AddressConnIdStringPayload : public SerializablePayload {
public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(uint32_t address, uint16_t connectionId, const wxString& string)
        : address(address), connectionId(connectionId), string(string)
    {
    }

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;  // the server's address of the device
    uint16_t connectionId = 0;
    wxString string;
};
