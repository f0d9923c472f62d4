/*
 * Writes one text as XML and reads it back under the same name; the event id is written but not
 * read back.
 */
#include "core/StringPayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString StringPayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("StringPayload");
    xml.signedNumber("eventId", eventId);
    xml.text("string", string);
    return xml.finish();
}

bool StringPayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    // On a failed parse the old string stays.
    if (!reader.parse(text)) return false;
    string = reader.text("string");
    return true;
}
