#pragma once

#include <mutex>
#include <vector>

namespace kernel {

class Request;

// The requests sent on behalf of one outside caller (a tool's command that runs inside the
// host), bound to it as a process's outstanding I/O is bound to the process: when the caller
// goes away, what it still has outstanding is cancelled, through the same cancellation as any
// other (a request waiting in a queue reaches its driver's cancel callback), and nothing new
// is sent for it. Thread-safe.
class CallerRequests {
public:
    CallerRequests() = default;
    ~CallerRequests();
    CallerRequests(const CallerRequests&) = delete;
    CallerRequests& operator=(const CallerRequests&) = delete;

    // Makes `caller` the caller of the requests the calling thread sends while it lives.
    class Scope {
    public:
        explicit Scope(CallerRequests* caller);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CallerRequests* previous_;
    };

    // The caller of the calling thread; null outside a scope (the host's own requests).
    static CallerRequests* current();

    // A sender asks before it sends: false once the caller has gone.
    bool isPresent() const;
    // Binds a request just sent (the caller holds its own reference from now on). One bound
    // after the caller went is cancelled at once.
    void add(Request* request);
    // The caller has gone: cancels what it has outstanding. Once only; later calls do nothing.
    void cancelAll();

private:
    mutable std::mutex mutex_;
    std::vector<Request*> requests_;  // each holds a reference
    bool gone_ = false;
};

// Binds `request` to the calling thread's caller, when it has one.
void addToCurrentCaller(Request* request);

// False when the calling thread acts for a caller that has gone.
bool currentCallerIsPresent();

}  // namespace kernel
