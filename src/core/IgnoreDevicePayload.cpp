/*
 * Carries a device's ids, serial and matching switch to XML and back; the two methods share their
 * entry names.
 */
#include "core/IgnoreDevicePayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString IgnoreDevicePayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("IgnoreDevicePayload");
    // Written for the receiver only: fromXml does not read it back.
    xml.signedNumber("eventId", eventId);
    xml.unsignedNumber("idVendor", idVendor);
    xml.unsignedNumber("idProduct", idProduct);
    xml.unsignedNumber("connectionId", connectionId);
    xml.text("deviceSerial", deviceSerial);
    xml.boolean("qualifyBySerial", qualifyBySerial);
    return xml.finish();
}

bool IgnoreDevicePayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    if (!reader.parse(text)) return false;
    // The casts keep the low 16 bits, so 65537 would be stored as 1.
    idVendor = uint16_t(reader.int32("idVendor"));
    idProduct = uint16_t(reader.int32("idProduct"));
    connectionId = uint16_t(reader.int32("connectionId"));
    deviceSerial = reader.text("deviceSerial");
    qualifyBySerial = reader.boolean("qualifyBySerial");
    return true;
}
