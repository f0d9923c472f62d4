/*
 * Writes the toggle as XML and reads it back field by field under the same names, so a name
 * changed on one side must change on the other. The event id is only written.
 */
#include "core/ToggleAutoUsePayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString ToggleAutoUsePayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("ToggleAutoUsePayload");
    xml.signedNumber("eventId", eventId);
    xml.text("serverSerial", serverSerial);
    xml.text("serverName", serverName);
    xml.text("serverInterfaceName", serverInterfaceName);
    xml.unsignedNumber("idProduct", idProduct);
    xml.unsignedNumber("idVendor", idVendor);
    xml.unsignedNumber("address", address);
    xml.unsignedNumber("connectionId", connectionId);
    xml.unsignedNumber("state", state);
    return xml.finish();
}

bool ToggleAutoUsePayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    // Returns before any field is assigned, so a failed parse changes nothing.
    if (!reader.parse(text)) return false;
    serverSerial = reader.text("serverSerial");
    serverName = reader.text("serverName");
    serverInterfaceName = reader.text("serverInterfaceName");
    // The cast keeps the low 16 bits: 65537 would become 1.
    idProduct = uint16_t(reader.int32("idProduct"));
    idVendor = uint16_t(reader.int32("idVendor"));
    // Read as unsigned because addresses above 2147483647 do not fit a signed 32-bit number.
    address = reader.unsigned32("address");
    connectionId = uint16_t(reader.int32("connectionId"));
    state = uint8_t(reader.int32("state"));
    return true;
}
