#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <condition_variable>
#include <mutex>

// A worker thread asks the user for a password and waits for the answer: the pointers lead
// to objects on that thread's stack (see ReplySlot), valid until it has been woken.
class GetPasswordPayload : public wxObject {
public:
    GetPasswordPayload() = default;

    wxString prompt;
    std::mutex* mutex = nullptr;
    std::condition_variable* condition = nullptr;
    bool* done = nullptr;       // set, under the mutex, once the answer is there
    wxString* reply = nullptr;  // receives the password; stays empty when the user cancels
};
