// Feeds arbitrary texts to the pipe's "EVT" request, from a privileged or an unprivileged
// peer. Whatever the text, the reply is "OK" exactly when one event was posted, that event
// is one a service's front end forwards, with a payload; any other reply is an "ERROR" text.
// An unprivileged peer never gets an event hook stored, a driver command sent or saved device
// passwords forgotten.

#include "control/IPCAccess.h"
#include "control/IPCServer.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>

namespace {

int posted = 0;
bool privileged = false;

void onPosted(wxThreadEvent& event)
{
    ++posted;
    const ThreadEventInfo* info = threadEventInfo(event.GetId());
    if (!info || !info->forwarded || info->argument != ThreadEventArgument::Payload) std::abort();
    if (privileged) return;
    AddressConnIdStringPayload device;
    if (event.GetId() == EVT_CUSTOM_EVENT_REQUEST && ThreadEventBus::takePayload(event, device) &&
        isHookStoringCustomEvent(device.string))
        std::abort();
    if (event.GetId() == EVT_PRESAVED_PASSWORD && ThreadEventBus::takePayload(event, device) && device.string.empty())
        std::abort();
    StringPayload command;
    if (event.GetId() == EVT_CUSTOM_COMMAND && ThreadEventBus::takePayload(event, command) &&
        isDriverCustomCommand(command.string))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    wxLog::EnableLogging(false);
    ThreadEventBus::target()->Bind(wxEVT_THREAD, onPosted);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    privileged = data[0] & 1;
    const wxString xml = wxString::FromUTF8(reinterpret_cast<const char*>(data + 1), size - 1);
    const wxString reply = IPCServer::postSerializedEvent(xml, privileged);
    posted = 0;
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    if (reply == "OK" ? posted != 1 : posted != 0 || !reply.StartsWith("ERROR")) std::abort();
    return 0;
}
