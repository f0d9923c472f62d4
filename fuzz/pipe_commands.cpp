// Feeds arbitrary request texts to the pipe's command interpreter on one thread, over a core
// whose snapshots hold two servers with devices (one named by host name, one only by number)
// and whose configuration is not open (reads give their defaults, writes fail). Every
// request must get a reply; the waits it registers and the events it posts are dropped.

#include "control/IPCServer.h"
#include "core/LocalApplication.h"

#include "../tests/support/InterpreterProbe.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

class QuietLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

using qotest::InterpreterOnly;

LocalApplication* core;
InterpreterOnly* interpreter;

void addServer(uint16_t id, const char* hostname, const char* name)
{
    ConnectionEvent server;
    server.connectionId = id;
    server.state = 3;
    server.hostname = hostname;
    server.serverName = name;
    server.host = "127.0.0.1";
    server.port = 7575;
    auto state = std::make_unique<ConnectionState>(server);
    for (uint32_t address : {1u, 5u, 4294967295u}) {
        DeviceEvent device;
        device.connectionId = id;
        device.address = address;
        device.state = address == 5 ? 3 : 1;
        device.product = "P";
        device.clientId = address == 5 ? "someone" : "";
        device.hideClientInfo = address == 1;
        state->devices.push_back(device);
    }
    state->comPortNames[5] = "COM5";
    core->connectionStates.emplace(id, std::move(state));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    wxLog::SetActiveTarget(new QuietLog);
    core = new LocalApplication(nullptr);
    addServer(2, "hub", "Hub");
    addServer(3, "", "Numbers");
    interpreter = new InterpreterOnly(core, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // The first byte picks the peer (privileged or not); the rest is the request, read once
    // as UTF-8 (as the pipe does) and once byte for byte.
    const int uid = data[0] & 1 ? 0 : 65534;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = std::min<size_t>(size - 1, 4095);
    for (const wxString& request : {wxString::FromUTF8(text, length), wxString(text, wxConvISO8859_1, length)}) {
        const wxString reply = interpreter->askAs(request, uid);
        if (reply.length() >= 131072) std::abort();
    }
    wxAppConsole::GetInstance()->DeletePendingEvents();
    return 0;
}
