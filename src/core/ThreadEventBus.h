#pragma once

#include "core/ThreadEventIds.h"

#include <wx/any.h>
#include <wx/event.h>
#include <wx/string.h>

// The thread-event bus: how the parts of the program hand work and news to each other.
//
// Posting. Any thread posts an event with an id (ThreadEventIds.h) and one argument: a
// payload object, an integer or a text, or nothing. Posting never blocks and never runs a
// handler on the poster's thread: the event is queued on the process's application object
// and handled later on the thread that runs its event loop, in the order of posting. The
// payload is copied into the event, so the poster's own object may go at once. There is no
// synchronous path, not even on the event-loop thread.
//
//     QualifiedAddressPayload use;
//     use.address = address;
//     use.connectionId = connectionId;
//     ThreadEventBus::postPayload(EVT_USE_DEVICE, use);
//
// Receiving. A component binds a member function for each id it handles, on the event-loop
// thread (or before the loop runs), with ThreadEventBindings or with wxEVT_THREAD Bind on
// ThreadEventBus::target(). Bindings are looked up when an event is delivered: the handler
// bound last runs first. A handler that calls event.Skip() passes the event on to the next
// handler of the id; one that does not ends its delivery. Ids with several receivers are
// always passed on; a per-connection handler passes on what is not for its connection.
// A handler copies its payload out with takePayload and never with GetPayload: a payload of
// another class than asked for is reported ("Incorrect or non-convertible data type") and
// never read as the wrong class.
//
//     void Connection::onCloseConnection(wxThreadEvent& event)
//     {
//         event.Skip();   // every connection sees it
//         if (event.GetInt() == -1 || event.GetInt() == connectionId) close();
//     }
//
// Answers. A worker thread that needs an answer from the event-loop thread puts a reply
// slot (ReplySlot) into the payload and waits on it; the handler answers it on every path.
// Never the other way round: the event-loop thread never waits for a worker.
//
// Without an application object (before the framework made it, after it is gone) a post is
// reported ("need an object to queue event for") and the event deleted; the poster goes on.
// An event that no handler is bound for is dropped silently.
class ThreadEventBus {
public:
    // The bus object: the process's application object, or nullptr when there is none.
    // (Not the framework's wxTheApp, which casts to the graphical application class and so is
    // wrong in the service, whose application object is a console one.)
    static wxEvtHandler* target();

    // Queues an event made on the heap by the caller, who gives it away. False (the event
    // deleted) when there is no application object.
    static bool queue(wxThreadEvent* event);

    // Posts an event without argument.
    static bool post(int id);
    // Posts an event whose argument is the event's integer (GetInt).
    static bool postInt(int id, int value);
    // Posts an event whose argument is the event's text (GetString).
    static bool postString(int id, const wxString& text);
    // Posts an event with a copy of payload.
    template <class T>
    static bool postPayload(int id, const T& payload)
    {
        auto* event = new wxThreadEvent(wxEVT_THREAD, id);
        event->SetPayload(payload);
        return queue(event);
    }

    // Copies the event's payload into out when the event holds a T. Otherwise reports
    // "Incorrect or non-convertible data type" through the assertion mechanism, leaves out
    // untouched and returns false; the handler then acts on nothing (and passes the event
    // on when its id has several receivers).
    template <class T>
    static bool takePayload(const wxThreadEvent& event, T& out)
    {
        const wxAny& held = heldPayload(event);
        if (!held.CheckType<T>()) {
            reportWrongPayload();
            return false;
        }
        out = held.As<T>();
        return true;
    }

    // True when the event holds a payload of class T (no report).
    template <class T>
    static bool holds(const wxThreadEvent& event)
    {
        return heldPayload(event).CheckType<T>();
    }

private:
    static const wxAny& heldPayload(const wxThreadEvent& event);
    static void reportWrongPayload();
};
