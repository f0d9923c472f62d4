/*
 * Turns lookup-control events into calls of the derived service's start, stop or refresh, and
 * hands each server found to the event bus with its transport.
 */
#include "connection/LookupService.h"

#include "connection/TCPTransport.h"
#include "connection/TransportSettings.h"
#include "core/Application.h"
#include "core/ConfigKeys.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/ThreadEventBus.h"

LookupService::LookupService(Application* app, const wxString& name, const wxString& description)
    : name_(name), app_(app), description_(description)
{
    bindings_.bind(EVT_LOOKUP_CONTROL, &LookupService::onLookupStateControl, this);
}

LookupService::~LookupService() = default;

void LookupService::shutdown()
{
    // The control handler calls virtual functions that the derived class implements, so it is
    // unbound while that part of the object still exists.
    bindings_.unbindAll();
}

void LookupService::onLookupStateControl(wxThreadEvent& event)
{
    // Skipped first, so that the early returns below pass the event on as well.
    event.Skip();
    LookupStateControlEvent control;
    if (!ThreadEventBus::takePayload(event, control)) return;
    if (!control.serviceName.empty() && control.serviceName != name_) return;
    switch (control.action) {
    case 0: start(); break;
    case 1: stop(); break;
    case 2: refresh(); break;
    default: break;
    }
}

void LookupService::postServerFound(Transport* transport, const wxString& name)
{
    LookupStateChangePayload found;
    found.transport = transport;
    found.source = this;
    found.name = name;
    ThreadEventBus::postPayload(EVT_SERVER_FOUND, found);
}

Transport* LookupService::newTransport(platform::SocketHandle socket, const wxString& host, int32_t port,
                                      bool useTLS) const
{
    // The settings are read again for each transport; the caller owns the result until it posts
    // it.
    return new TCPTransport(readTransportSettings(*app_), socket, host, port, useTLS);
}
