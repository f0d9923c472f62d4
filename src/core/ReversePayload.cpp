/*
 * Converts a server serial and a client host and port to and from XML attributes, leaving the
 * fields alone when parsing fails.
 */
#include "core/ReversePayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString ReversePayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("ReversePayload");
    xml.signedNumber("eventId", eventId);
    xml.text("serverSerial", serverSerial);
    xml.text("clientHost", clientHost);
    xml.unsignedNumber("clientPort", clientPort);
    return xml.finish();
}

bool ReversePayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    if (!reader.parse(text)) return false;
    serverSerial = reader.text("serverSerial");
    clientHost = reader.text("clientHost");
    // Read as signed, then converted: -1 becomes 4294967295.
    clientPort = uint32_t(reader.int32("clientPort"));
    return true;
}
