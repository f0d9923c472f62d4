/*
 * Converts a server's serial and new name to and from XML attributes. Reading ignores the event
 * id.
 */
#include "core/RenameServerPayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString RenameServerPayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("RenameServerPayload");
    xml.signedNumber("eventId", eventId);
    xml.text("serverSerial", serverSerial);
    xml.text("serverName", serverName);
    return xml.finish();
}

bool RenameServerPayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    if (!reader.parse(text)) return false;
    // A missing attribute overwrites the old value with an empty string.
    serverSerial = reader.text("serverSerial");
    serverName = reader.text("serverName");
    return true;
}
