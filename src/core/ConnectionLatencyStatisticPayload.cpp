#include "core/ConnectionLatencyStatisticPayload.h"

#include "core/PayloadXmlReader.h"
#include "core/PayloadXmlWriter.h"

// This element has no eventId: the samples it carries only ever go to windows of this
// process, so no reader needs the id.
wxString ConnectionLatencyStatisticPayload::toXml(int32_t) const
{
    PayloadXmlWriter xml("ConnectionLatencyStatisticPayload");
    xml.unsignedNumber("connectionId", connectionId);
    xml.decimal("latency", latency);
    xml.text("connectionName", connectionName);
    return xml.finish();
}

bool ConnectionLatencyStatisticPayload::fromXml(const wxString& text)
{
    PayloadXmlReader reader;
    if (!reader.parse(text)) return false;
    connectionId = uint16_t(reader.int32("connectionId"));
    latency = reader.decimal("latency");
    connectionName = reader.text("connectionName");
    return true;
}
