#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <wx/object.h>
#include <wx/string.h>

// One pipe request that waits for a later thread event: a device coming into use by this
// client or going out of use, or a server's list of reverse clients. Registered on the pipe
// server's waiting list by the interpreter; removed and deleted by the pipe thread that
// waits on it.
class ListenFor : public wxObject {
public:
    enum WantedState : int { kInUseByThisClient = 0, kNotInUse = 1 };

    ListenFor(uint32_t address, uint16_t connectionId, int wantedState)
        : address(address), connectionId(connectionId), wantedState(wantedState)
    {
    }

    // Marks the entry done and wakes its waiter.
    void wake();

    uint32_t address;
    uint16_t connectionId;
    wxString key;               // the server serial for "LIST REVERSE", else empty
    wxString result;            // the reply when useResult is set
    wxString failure = "FAILED";
    wxString refusal;           // when set, the reply: the request was refused and why
    bool done = false;
    std::mutex mutex;
    std::condition_variable condition;
    int wantedState;
    bool useResult = false;
};
