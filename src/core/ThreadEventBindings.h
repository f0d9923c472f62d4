#pragma once

#include <wx/event.h>
#include <functional>
#include <vector>

// The thread-event handlers that one component has bound on the bus object, so that it can
// unbind them all in its stop step, and at the latest when this object goes. Bind and
// unbind on the event-loop thread (or before the loop runs): the bus object's table of
// bindings is not locked.
//
//     class ConnectionManager {
//         ThreadEventBindings bindings_;
//         ConnectionManager() { bindings_.bind(EVT_SERVER_FOUND, &ConnectionManager::onServerFound, this); }
//     };
class ThreadEventBindings {
public:
    ThreadEventBindings() = default;
    ~ThreadEventBindings();
    ThreadEventBindings(const ThreadEventBindings&) = delete;
    ThreadEventBindings& operator=(const ThreadEventBindings&) = delete;

    // Binds object->handler for the id on the bus object; the newest binding of an id runs
    // first. False (reported) when there is no application object.
    template <class C>
    bool bind(int id, void (C::*handler)(wxThreadEvent&), C* object)
    {
        wxEvtHandler* bus = busObject();
        if (bus == nullptr) return false;
        bus->Bind(wxEVT_THREAD, handler, object, id);
        bindings_.push_back(
            {bus, id, [handler, object, id](wxEvtHandler* on) { on->Unbind(wxEVT_THREAD, handler, object, id); }});
        return true;
    }

    // Removes every binding of the id made here.
    void unbind(int id);
    // Removes every binding made here.
    void unbindAll();
    size_t count() const { return bindings_.size(); }

private:
    struct Binding {
        wxEvtHandler* bus;
        int id;
        std::function<void(wxEvtHandler*)> unbind;
    };

    static wxEvtHandler* busObject();
    static void remove(const Binding& binding);

    std::vector<Binding> bindings_;
};
