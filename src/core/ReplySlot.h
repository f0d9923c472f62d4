#pragma once

#include <wx/string.h>
#include <chrono>
#include <condition_variable>
#include <mutex>

class GetPasswordPayload;

// Where a worker thread waits for an answer from the event-loop thread. The worker owns the
// slot (on its stack), points a payload at it, posts the event and waits; the handler on the
// event-loop thread answers it exactly once, on every path (a cancel answers with nothing).
//
//     ReplySlot slot;                       // worker thread
//     GetPasswordPayload ask;
//     ask.prompt = prompt;
//     slot.attach(ask);
//     ThreadEventBus::postPayload(EVT_ASK_KEY_PASSWORD, ask);
//     slot.wait();
//     wxString password = slot.reply();
//
//     ReplySlot::answer(ask, accepted ? &entered : nullptr);   // handler, event-loop thread
class ReplySlot {
public:
    ReplySlot() = default;
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    // Points the payload's mutex, condition, done flag and reply at this slot.
    void attach(GetPasswordPayload& payload);

    // Waits until answered.
    void wait();
    // Waits at most timeout; true when answered.
    bool waitFor(std::chrono::milliseconds timeout);
    bool answered() const;
    // The answer; empty when answered with nothing or not answered yet.
    wxString reply() const;

    // Answers this slot directly (for a slot reached through another object).
    void answer(const wxString* reply);

    // Answers the slot a payload points to: stores reply when given, sets the done flag and
    // wakes the waiting thread, all under the slot's mutex. Does nothing for a payload
    // without a slot.
    static void answer(const GetPasswordPayload& payload, const wxString* reply);

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    bool done_ = false;
    wxString reply_;
};
