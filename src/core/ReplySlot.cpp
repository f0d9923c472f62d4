#include "core/ReplySlot.h"

#include "core/GetPasswordPayload.h"

namespace {

void signal(std::mutex& mutex, std::condition_variable& condition, bool& done, wxString* replyText,
            const wxString* reply)
{
    // The waiter may return and destroy the slot as soon as it sees the flag, so the signal
    // goes out before the mutex is released, never after.
    std::lock_guard<std::mutex> lock(mutex);
    if (reply && replyText) *replyText = reply->Clone();
    done = true;
    condition.notify_all();
}

}  // namespace

void ReplySlot::attach(GetPasswordPayload& payload)
{
    payload.mutex = &mutex_;
    payload.condition = &condition_;
    payload.done = &done_;
    payload.reply = &reply_;
}

void ReplySlot::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return done_; });
}

bool ReplySlot::waitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, timeout, [this] { return done_; });
}

bool ReplySlot::answered() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

wxString ReplySlot::reply() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reply_.Clone();
}

void ReplySlot::answer(const wxString* reply)
{
    signal(mutex_, condition_, done_, &reply_, reply);
}

void ReplySlot::answer(const GetPasswordPayload& payload, const wxString* reply)
{
    if (!payload.mutex || !payload.condition || !payload.done) return;
    signal(*payload.mutex, *payload.condition, *payload.done, payload.reply, reply);
}
