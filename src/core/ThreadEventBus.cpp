#include "core/ThreadEventBus.h"

#include <wx/app.h>
#include <wx/debug.h>

namespace {

// The framework keeps the payload of a thread event to itself and offers only an accessor
// that reads the held bytes as the asked class even when they are another one. The type
// check needs the value itself.
struct PayloadAccess : wxThreadEvent {
    static const wxAny& of(const wxThreadEvent& event) { return event.*(&PayloadAccess::m_payload); }
};

}  // namespace

wxEvtHandler* ThreadEventBus::target()
{
    return wxApp::GetInstance();
}

bool ThreadEventBus::queue(wxThreadEvent* event)
{
    wxEvtHandler* bus = target();
    if (bus == nullptr) {
        wxFAIL_MSG("need an object to queue event for");
        delete event;
        return false;
    }
    wxQueueEvent(bus, event);
    return true;
}

bool ThreadEventBus::post(int id)
{
    return queue(new wxThreadEvent(wxEVT_THREAD, id));
}

bool ThreadEventBus::postInt(int id, int value)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetInt(value);
    return queue(event);
}

bool ThreadEventBus::postString(int id, const wxString& text)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetString(text);
    return queue(event);
}

const wxAny& ThreadEventBus::heldPayload(const wxThreadEvent& event)
{
    return PayloadAccess::of(event);
}

void ThreadEventBus::reportWrongPayload()
{
    wxFAIL_MSG("Incorrect or non-convertible data type");
}
