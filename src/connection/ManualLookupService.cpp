#include "connection/ManualLookupService.h"

#include "connection/TCPTransport.h"
#include "core/Application.h"
#include "core/ConfigKeys.h"
#include "core/HostPortPayload.h"
#include "core/SharedHelpers.h"
#include "core/ThreadEventBus.h"

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <atomic>
#include <thread>
#include <wx/log.h>
#include <wx/tokenzr.h>

namespace {

// Each service's delayed start names the service it belongs to: a start still under way from
// a service made and ended earlier in this process is not taken for a later service's own.
std::atomic<int> lastStartId{0};

// The list's items in order; empty items count (two commas in a row), as the list is split.
wxArrayString listItems(const wxString& list)
{
    return wxSplit(list, ',', '\0');
}

wxString hubEntry(const wxString& host, long port)
{
    return wxString::Format("%s:%ld", host, port).Lower();
}

}  // namespace

bool readWholeDecimal(const wxString& text, long& value)
{
    const std::string s = text.utf8_string();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
        ++i;
    size_t digits = i;
    if (digits < s.size() && (s[digits] == '+' || s[digits] == '-')) ++digits;
    if (digits >= s.size()) return false;
    for (size_t k = digits; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    errno = 0;
    long parsed = std::strtol(s.c_str() + i, nullptr, 10);
    // The lists are written with 32-bit numbers: a value past them is out of range, not
    // another number modulo 2^32 (a port of 4294984897 is no port 17601).
    if (errno == ERANGE || parsed > INT32_MAX || parsed < INT32_MIN) return false;
    value = parsed;
    return true;
}

bool isSSLPort(long port, const wxString& portList)
{
    for (const wxString& part : listItems(portList)) {
        long value = 0;
        if (readWholeDecimal(part, value) && value == port) return true;
    }
    return false;
}

ManualLookupService::ManualLookupService(Application* app)
    : LookupService(app, "Manual", "Manually specify servers"), startId_(++lastStartId)
{
    bindings_.bind(EVT_MANUAL_HUB_ADD, &ManualLookupService::onManualHubAdd, this);
    bindings_.bind(EVT_START_MANUAL_LOOKUP, &ManualLookupService::onDelayedStart, this);
    bindings_.bind(EVT_MANUAL_HUB_REMOVE, &ManualLookupService::onManualHubRemove, this);
    std::thread(delayedStartThreadRoutine, startId_).detach();
}

void ManualLookupService::shutdown()
{
    bindings_.unbindAll();
}

void ManualLookupService::start()
{
    connectListedHubs();
}

void ManualLookupService::refresh()
{
    connectListedHubs();
}

void ManualLookupService::delayedStartThreadRoutine(int startId)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ThreadEventBus::postInt(EVT_START_MANUAL_LOOKUP, startId);
}

void ManualLookupService::onDelayedStart(wxThreadEvent& event)
{
    if (event.GetInt() != startId_) {
        event.Skip();
        return;
    }
    start();
}

void ManualLookupService::reportHub(const wxString& host, long port, const wxString& name)
{
    const bool tls = isSSLPort(port, configValue(*app_, ConfigKeys::SSLPort));
    postServerFound(newTransport(platform::kInvalidSocket, host, static_cast<int32_t>(port), tls), name);
}

void ManualLookupService::connectListedHubs()
{
    const wxString list = configValue(*app_, ConfigKeys::ManualHubs);
    for (const wxString& item : listItems(list)) {
        if (isRelayShortAddress(item)) continue;
        const int colon = item.Find(':', true);
        if (colon == wxNOT_FOUND) continue;
        long port = 0;
        if (!readWholeDecimal(item.Mid(colon + 1), port)) continue;
        reportHub(item.Left(colon), port, item);
    }
}

void ManualLookupService::onManualHubAdd(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (!ThreadEventBus::takePayload(event, hub)) return;
    const wxString entry = hubEntry(hub.host, hub.port);
    // A forwarded request comes from any pipe peer: an entry that the list would split, or
    // that no connection could use, is not stored.
    if (!isUsableHostPort(hub.host, hub.port)) {
        wxLogMessage("The manual hub \"%s\" is not added: it needs a host without \",\" and a port from 1 to 65535",
                     entry);
        return;
    }
    const wxString list = configValue(*app_, ConfigKeys::ManualHubs);
    // Whole entries are compared: "ub1:17601" is a hub of its own beside "hub1:17601".
    for (const wxString& item : listItems(list))
        if (item == entry) return;
    app_->configWriteString(ConfigKeys::ManualHubs.path, list.empty() ? entry : list + "," + entry);
    reportHub(hub.host, hub.port, entry);
}

void ManualLookupService::onManualHubRemove(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (!ThreadEventBus::takePayload(event, hub)) return;
    const wxString list = configValue(*app_, ConfigKeys::ManualHubs);
    const wxString entry = hubEntry(hub.host, hub.port);
    wxArrayString kept;
    bool removed = false;
    for (const wxString& item : listItems(list)) {
        if (item == entry)
            removed = true;
        else
            kept.Add(item);
    }
    if (removed) app_->configWriteString(ConfigKeys::ManualHubs.path, wxJoin(kept, ',', '\0'));
}
