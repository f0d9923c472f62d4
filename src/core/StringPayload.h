/*
 * Declares an event argument that consists of one text and can travel as XML.
 */
#pragma once

#include "core/SerializablePayload.h"

#include <wx/string.h>

// One text.
class StringPayload : public SerializablePayload {
public:
    StringPayload() = default;

    wxString toXml(int32_t eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString string;
};
