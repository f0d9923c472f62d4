#include "control/IPCServer.h"

#include "control/ListenFor.h"
#include "control/SyncClass.h"
#include "core/AppExitRequestPayload.h"
#include "core/Application.h"
#include "core/DeviceEvent.h"
#include "core/IPCRequestPayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/ThreadEventBus.h"

#include <algorithm>

IPCServer::IPCServer(Application* app, bool serviceFlag)
    : shared_(std::make_shared<Shared>()), serviceFlag_(serviceFlag), app_(app)
{
    bindings_.bind(EVT_DEVICE_STATE, &IPCServer::handleDeviceEvent, this);
    bindings_.bind(EVT_IPC_REQUEST, &IPCServer::handleIPCRequest, this);
    bindings_.bind(EVT_REVERSE_CLIENTS_LIST, &IPCServer::handleListReverseClientsAck, this);
}

IPCServer::~IPCServer() = default;

void IPCServer::stop()
{
    bindings_.unbindAll();
}

ListenFor* IPCServer::listenFor(uint32_t address, uint16_t connectionId, int wantedState)
{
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
    event.Skip();
    DeviceEvent device;
    if (!ThreadEventBus::takePayload(event, device)) return;
    const bool inUse = (device.state & 2) != 0;
    std::lock_guard<std::mutex> lock(shared_->listMutex);
    for (ListenFor* entry : shared_->waiting) {
        if (entry->address != device.address || entry->connectionId != device.connectionId) continue;
        const bool wanted = inUse ? entry->wantedState == ListenFor::kInUseByThisClient &&
                                        device.boundConnectionUUID == device.connectionUUID
                                  : entry->wantedState == ListenFor::kNotInUse;
        if (wanted) entry->wake();
    }
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& event)
{
    event.Skip();
    ListReverseClientsAckPayload ack;
    if (!ThreadEventBus::takePayload(event, ack)) return;
    std::lock_guard<std::mutex> lock(shared_->listMutex);
    for (ListenFor* entry : shared_->waiting) {
        if (entry->key != ack.serverSerial) continue;
        {
            std::lock_guard<std::mutex> entryLock(entry->mutex);
            entry->result = ack.clientList;
        }
        entry->wake();
    }
}

void IPCServer::handleIPCRequest(wxThreadEvent& event)
{
    IPCRequestPayload request;
    if (!ThreadEventBus::takePayload(event, request) || !request.syncObject) return;
    SyncClass& sync = *request.syncObject;
    sync.answer(interpret(request.request, sync));
}

wxString IPCServer::interpret(const wxString& request, SyncClass&)
{
    const wxString trimmed = wxString(request).Trim(true).Trim(false);
    const wxString command = trimmed.BeforeFirst(',').Trim(true).Trim(false).Upper();

    if (command == "EXIT") {
        AppExitRequestPayload payload;
        payload.askConfirmation = false;
        ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, payload);
        return "OK";
    }
    if (command == "IS SERVICE") return serviceFlag_ ? "TRUE" : "FALSE";
    if (command == "SHOW") {
        ThreadEventBus::post(EVT_SHOW_MAIN_WINDOW);
        return "OK";
    }
    return "ERROR: Unknown IPC request \"" + request + "\"";
}
