/*
 * Turns thread events into replies and wake-ups for pipe requests. A request event goes through
 * interpret, and the text that returns is handed to the SyncClass that came with it. A command
 * with a later outcome has a ListenFor on the shared waiting list; the device, password and
 * reverse-client handlers walk that list under listMutex, match entries by address and connection
 * or by key, and wake them. They leave woken entries on the list, so whoever deletes one must
 * first take it off under the same lock.
 */
#include "control/IPCServer.h"

#include "control/ListenFor.h"
#include "control/SyncClass.h"
#include "core/Application.h"
#include "core/DeviceEvent.h"
#include "core/IPCRequestPayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/LocalApplication.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/ThreadEventBus.h"

#include <algorithm>

IPCServer::IPCServer(Application* app, bool serviceFlag)
    : shared_(std::make_shared<Shared>()),
      serviceFlag_(serviceFlag),
      app_(app),
      local_(dynamic_cast<LocalApplication*>(app))
{
    // Bound in the body, when shared_ and the other members exist for a handler to use.
    bindings_.bind(EVT_DEVICE_STATE, &IPCServer::handleDeviceEvent, this);
    bindings_.bind(EVT_IPC_REQUEST, &IPCServer::handleIPCRequest, this);
    bindings_.bind(EVT_REVERSE_CLIENTS_LIST, &IPCServer::handleListReverseClientsAck, this);
    // Only the service has no window that could ask for a device's password.
    if (serviceFlag_) bindings_.bind(EVT_ASK_DEVICE_PASSWORD, &IPCServer::handlePasswordRequest, this);
}

// connectionThread_ must be joined before this runs, since destroying a joinable std::thread ends
// the program.
IPCServer::~IPCServer() = default;

void IPCServer::stop()
{
    bindings_.unbindAll();
}

ListenFor* IPCServer::listenFor(uint32_t address, uint16_t connectionId, int wantedState)
{
    // The entry is on the list before the caller gets it, so an event posted afterwards finds it.
    auto* entry = new ListenFor(address, connectionId, wantedState);
    addListener(entry);
    return entry;
}

void IPCServer::addListener(ListenFor* entry)
{
    std::lock_guard<std::mutex> lock(shared_->listMutex);
    shared_->waiting.push_back(entry);
}

void IPCServer::handleDeviceEvent(wxThreadEvent& event)
{
    // Skip lets other handlers of the same event see it too.
    event.Skip();
    DeviceEvent device;
    if (!ThreadEventBus::takePayload(event, device)) return;
    const bool inUse = (device.state & 2) != 0;
    std::lock_guard<std::mutex> lock(shared_->listMutex);
    for (ListenFor* entry : shared_->waiting) {
        // Entries that wait for a reverse-client list are woken by their lists only.
        if (entry->useResult) continue;
        if (entry->address != device.address || entry->connectionId != device.connectionId) continue;
        // A device in use by another client has differing UUIDs and wakes nobody: it is neither
        // free nor this client's. With state 2 and equal UUIDs the kInUseByThisClient waits end;
        // with state 0 the kNotInUse waits do.
        const bool wanted = inUse ? entry->wantedState == ListenFor::kInUseByThisClient &&
                                        device.boundConnectionUUID == device.connectionUUID
                                  : entry->wantedState == ListenFor::kNotInUse;
        if (wanted) entry->wake();
    }
}

wxString IPCServer::passwordNeededText(uint32_t address, uint16_t connectionId, bool askUserName)
{
    // Widened before the shift, because a 16-bit id would be promoted to int, too narrow for a
    // shift by 32. Connection 1 and address 5 give 4294967301.
    const unsigned long long qualified = (static_cast<unsigned long long>(connectionId) << 32) | address;
    const wxString secret = askUserName ? "<user>\\<password>" : "<password>";
    return wxString::Format("The device at address %u on connection %u needs a password. Give it with "
                            "USE,%llu,%s over the pipe (%s -t \"USE,%llu,%s\").",
                            unsigned(address), unsigned(connectionId), qualified, secret, "qocl32", qualified, secret);
}

void IPCServer::handlePasswordRequest(wxThreadEvent& event)
{
    event.Skip();
    RequestDevicePasswordPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    const wxString text = passwordNeededText(request.address, request.connectionId, request.askUserName);
    wxLogWarning("%s", text);
    std::lock_guard<std::mutex> lock(shared_->listMutex);
    for (ListenFor* entry : shared_->waiting) {
        if (entry->useResult || entry->wantedState != ListenFor::kInUseByThisClient) continue;
        if (entry->address != request.address || entry->connectionId != request.connectionId) continue;
        {
            // The inner scope releases the entry's mutex before wake, which locks the same
            // non-recursive mutex. The refusal is stored first so that the woken thread finds it.
            std::lock_guard<std::mutex> entryLock(entry->mutex);
            entry->refusal = kRefusedPrefix + text;
        }
        entry->wake();
    }
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& event)
{
    event.Skip();
    ListReverseClientsAckPayload ack;
    if (!ThreadEventBus::takePayload(event, ack)) return;
    std::lock_guard<std::mutex> lock(shared_->listMutex);
    for (ListenFor* entry : shared_->waiting) {
        // Only the entries that wait for a list (their key is a serial, maybe empty); a list
        // never wakes the device waits, whose key is empty too.
        if (!entry->useResult || entry->key != ack.serverSerial) continue;
        {
            // The list is the server's text: the reply prints it as one line of the client's.
            std::lock_guard<std::mutex> entryLock(entry->mutex);
            entry->result = reportLineText(ack.clientList);
        }
        entry->wake();
    }
}

void IPCServer::handleIPCRequest(wxThreadEvent& event)
{
    IPCRequestPayload request;
    // Without a sync object nobody could receive the reply, so the request is dropped before it
    // has any effect.
    if (!ThreadEventBus::takePayload(event, request) || !request.syncObject) return;
    SyncClass& sync = *request.syncObject;
    // interpret finishes before answer is called, so a ListenFor it stores in sync is in place
    // when the reply is given.
    sync.answer(interpret(request.request, sync));
}

bool IPCServer::readBool(const wxString& key, bool fallback) const
{
    return app_ ? app_->configReadBool(key, fallback) : fallback;
}

wxString IPCServer::readString(const wxString& key, const wxString& fallback) const
{
    return app_ ? app_->configReadString(key, fallback) : fallback;
}
