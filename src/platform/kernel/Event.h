#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/kernel/NtStatus.h"

namespace kernel {

enum class EventType {
    // Auto-reset: set() releases one waiter (or the next one to come), then the event is
    // not signalled again.
    Synchronization,
    // Manual reset: stays signalled, releasing every waiter, until clear().
    Notification,
};

// A kernel event, embedded in a context or a driver structure (not a framework object).
// Waiting while a spin lock is held is a rule violation, reported in debug builds, unless the
// time-out is 0 (a poll).
class Event {
public:
    // A synchronization event, not signalled: the state a zeroed context holds until its
    // device sets it up with initialize().
    Event() = default;
    explicit Event(EventType type, bool signalled = false) : type_(type), signalled_(signalled) {}

    // Sets the type and state again; only while nobody waits.
    void initialize(EventType type, bool signalled);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void clear();
    bool isSignalled() const;

    // Waits without a time limit. Returns kStatusSuccess.
    NtStatus wait();

    // Waits at most `timeout`. Returns kStatusSuccess when the event was signalled in time,
    // kStatusTimeout otherwise.
    NtStatus waitFor(std::chrono::milliseconds timeout);

private:
    void checkMayWait(bool blocking) const;

    EventType type_ = EventType::Synchronization;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
};

}  // namespace kernel
