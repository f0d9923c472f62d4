/*
 * Writes a server serial and an on/off switch as XML and restores both by the same names; the
 * event id is only written.
 */
#include "core/ToggleLumacastPayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

wxString ToggleLumacastPayload::toXml(int32_t eventId) const
{
    PayloadXmlWriter xml("ToggleLumacastPayload");
    xml.signedNumber("eventId", eventId);
    xml.text("serverSerial", serverSerial);
    xml.boolean("on", on);
    return xml.finish();
}

bool ToggleLumacastPayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    // Both fields keep their values when the parse fails.
    if (!reader.parse(text)) return false;
    serverSerial = reader.text("serverSerial");
    on = reader.boolean("on");
    return true;
}
