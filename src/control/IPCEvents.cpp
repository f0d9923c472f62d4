// The pipe's "EVT" request: a thread event that the front end of a service forwards, as its
// payload's XML form, is rebuilt and posted here as if a local window had posted it.

#include "control/IPCAccess.h"
#include "control/IPCServer.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/HostPortPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/PayloadXmlReader.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"
#include "core/ToggleAutoUsePayload.h"

namespace {

const char* const kXmlLoadFailed = "ERROR:XML load failed";
const char* const kNotAccepted = "ERROR: Event not accepted";
const char* const kAccessDenied = "ERROR: Access denied";

// What of a rebuilt payload only a privileged peer may post: the same as the pipe commands
// that do it (an event hook stored through a custom device event), a driver command, which
// reaches the kernel driver as this process, and the forgetting of saved device passwords (one
// device's, or all of them with no device named), which a peer that may not write them may not
// delete either.
bool needsPrivilege(int id, const AddressConnIdStringPayload& payload)
{
    if (id == EVT_PRESAVED_PASSWORD) return payload.string.empty();
    return id == EVT_CUSTOM_EVENT_REQUEST && isHookStoringCustomEvent(payload.string);
}

bool needsPrivilege(int id, const StringPayload& payload)
{
    return id == EVT_CUSTOM_COMMAND && isDriverCustomCommand(payload.string);
}

bool needsPrivilege(int, const SerializablePayload&)
{
    return false;
}

template <class Payload>
wxString rebuildAndPost(int id, const wxString& xml, bool privilegedPeer)
{
    Payload payload;
    if (!payload.fromXml(xml)) return kXmlLoadFailed;
    if (needsPrivilege(id, payload) && !privilegedPeer) return kAccessDenied;
    ThreadEventBus::postPayload(id, payload);
    return "OK";
}

struct PayloadClass {
    const char* name;
    wxString (*rebuildAndPost)(int id, const wxString& xml, bool privilegedPeer);
};

// The payload classes that forwarded events carry.
const PayloadClass kPayloadClasses[] = {
    {"QualifiedAddressPayload", rebuildAndPost<QualifiedAddressPayload>},
    {"StringPayload", rebuildAndPost<StringPayload>},
    {"IgnoreDevicePayload", rebuildAndPost<IgnoreDevicePayload>},
    {"AddressConnIdStringPayload", rebuildAndPost<AddressConnIdStringPayload>},
    {"SetDeviceNicknamePayload", rebuildAndPost<SetDeviceNicknamePayload>},
    {"ToggleAutoUsePayload", rebuildAndPost<ToggleAutoUsePayload>},
    {"RenameServerPayload", rebuildAndPost<RenameServerPayload>},
    {"HostPortPayload", rebuildAndPost<HostPortPayload>},
    {"ReversePayload", rebuildAndPost<ReversePayload>},
};

}  // namespace

wxString IPCServer::postSerializedEvent(const wxString& xml, bool privilegedPeer)
{
    PayloadXmlReader reader;
    if (!reader.parse(xml)) return kXmlLoadFailed;
    const wxString className = reader.elementName();
    const int id = reader.int32("eventId");

    // Only what a front end forwards, each id with the payload class it carries: nothing
    // that exits, installs, stores a hook directly or takes no payload.
    const ThreadEventInfo* info = threadEventInfo(id);
    if (!info || !info->forwarded || info->argument != ThreadEventArgument::Payload || className != info->payloadClass)
        return kNotAccepted;
    for (const PayloadClass& payloadClass : kPayloadClasses)
        if (className == payloadClass.name) return payloadClass.rebuildAndPost(id, xml, privilegedPeer);
    return kNotAccepted;
}
