#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <condition_variable>
#include <mutex>

class ListenFor;

// The reply slot of one pipe request: the pipe thread that carries the request creates it,
// posts it with the request and sleeps on it until the command interpreter (on the
// event-loop thread) stores the reply, sets done and signals.
class SyncClass : public wxObject {
public:
    SyncClass() = default;

    // Stores the reply and wakes the waiting pipe thread; the first answer stands.
    void answer(const wxString& text);

    wxString reply;
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    // Set by the interpreter for commands whose outcome arrives later ("USE", "STOP USING",
    // "LIST REVERSE"); the pipe thread then waits on it before it replies.
    ListenFor* listenFor = nullptr;
    // The user id of the process that sent the request (-1 when unknown).
    int peerUid = -1;
};
