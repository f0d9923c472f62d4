#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A payload that can travel as one line of XML (the service front end hands requests to the
// service this way). The element is named after the class; its first attribute is the bus id
// of the event that carries the payload, then one attribute per field.
class SerializablePayload : public wxObject {
public:
    SerializablePayload() = default;
    SerializablePayload(const SerializablePayload&) = default;
    SerializablePayload& operator=(const SerializablePayload&) = default;
    ~SerializablePayload() override;

    // The XML text of the payload for the event eventId: one element and a line feed.
    // Never fails.
    virtual wxString toXml(int32_t eventId) const = 0;

    // Sets every field from the first element of xml, whatever its name; its eventId is not
    // read here (the caller that rebuilds an event reads both itself, see PayloadXmlReader).
    // Missing or unreadable attributes give empty, 0 or false. False, with the payload
    // unchanged, when the text is not well-formed XML with an element.
    virtual bool fromXml(const wxString& xml) = 0;
};
