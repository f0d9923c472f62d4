/*
 * Converts a device's address, ids, serial and nickname to and from attributes of one XML element.
 * The names must match in both directions, since a misspelt one silently reads as 0 or empty.
 */
#include "core/SetDeviceNicknamePayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString SetDeviceNicknamePayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("SetDeviceNicknamePayload");
    xml.signedNumber("eventId", eventId);
    xml.unsignedNumber("address", address);
    xml.unsignedNumber("connectionId", connectionId);
    xml.unsignedNumber("idVendor", idVendor);
    xml.unsignedNumber("idProduct", idProduct);
    xml.text("deviceSerial", deviceSerial);
    xml.text("nickname", nickname);
    return xml.finish();
}

bool SetDeviceNicknamePayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    if (!reader.parse(text)) return false;
    address = reader.unsigned32("address");
    // This and the next two values keep their low 16 bits: 65536 reads as 0.
    connectionId = uint16_t(reader.int32("connectionId"));
    idVendor = uint16_t(reader.int32("idVendor"));
    idProduct = uint16_t(reader.int32("idProduct"));
    deviceSerial = reader.text("deviceSerial");
    nickname = reader.text("nickname");
    return true;
}
