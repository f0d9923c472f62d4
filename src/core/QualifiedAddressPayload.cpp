/*
 * Converts a device address and connection id to and from attributes of one XML element. A failed
 * parse returns before either field changes.
 */
#include "core/QualifiedAddressPayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString QualifiedAddressPayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("QualifiedAddressPayload");
    xml.signedNumber("eventId", eventId);
    xml.unsignedNumber("address", address);
    xml.unsignedNumber("connectionId", connectionId);
    return xml.finish();
}

bool QualifiedAddressPayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    if (!reader.parse(text)) return false;
    address = reader.unsigned32("address");
    // Keeps the low 16 bits, so 65537 reads as 1.
    connectionId = uint16_t(reader.int32("connectionId"));
    return true;
}
