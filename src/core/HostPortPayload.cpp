/*
 * Writes a host and port as XML and reads them back under the same names, so a renamed entry must
 * change in both methods.
 */
#include "core/HostPortPayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString HostPortPayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("HostPortPayload");
    xml.signedNumber("eventId", eventId);
    xml.text("host", host);
    xml.signedNumber("port", port);
    return xml.finish();
}

bool HostPortPayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    // Returning before the first assignment leaves host and port as they were.
    if (!reader.parse(text)) return false;
    host = reader.text("host");
    port = reader.int32("port");
    return true;
}
