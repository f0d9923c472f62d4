/*
 * Writes the payload's fields as named XML values and reads them back under the same names; the
 * event id is written but not restored.
 */
#include "core/AddressConnIdStringPayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString AddressConnIdStringPayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("AddressConnIdStringPayload");
    xml.signedNumber("eventId", eventId);
    xml.unsignedNumber("address", address);
    xml.unsignedNumber("connectionId", connectionId);
    xml.text("string", string);
    return xml.finish();
}

bool AddressConnIdStringPayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    // Text that does not parse leaves every field as it was.
    if (!reader.parse(text)) return false;
    address = reader.unsigned32("address");
    connectionId = uint16_t(reader.int32("connectionId"));
    string = reader.text("string");
    return true;
}
