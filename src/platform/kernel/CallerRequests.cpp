/*
 * Tracks the requests sent for one outside caller, so that they can be cancelled when it goes
 * away. A Scope names the caller for the current thread, and senders reach it through the two free
 * functions at the end, which without a caller bind nothing and report it as present.
 */
#include "platform/kernel/CallerRequests.h"

#include <algorithm>

#include "platform/kernel/Request.h"

namespace kernel {

namespace {

thread_local CallerRequests* tlsCaller = nullptr;

}  // namespace

// Remembers the caller before it, so nested scopes restore the outer one when they end.
CallerRequests::Scope::Scope(CallerRequests* caller) : previous_(tlsCaller)
{
    tlsCaller = caller;
}

CallerRequests::Scope::~Scope()
{
    tlsCaller = previous_;
}

CallerRequests* CallerRequests::current()
{
    return tlsCaller;
}

CallerRequests::~CallerRequests()
{
    for (Request* request : requests_) request->dereference();
}

bool CallerRequests::isPresent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !gone_;
}

void CallerRequests::add(Request* request)
{
    request->reference();
    std::vector<Request*> finished;
    bool gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone = gone_;
        // A caller that keeps sending (a loop of transfers) keeps only what is outstanding.
        auto done = std::partition(requests_.begin(), requests_.end(), [](Request* r) { return !r->isCompleted(); });
        finished.assign(done, requests_.end());
        requests_.erase(done, requests_.end());
        requests_.push_back(request);
    }
    for (Request* r : finished) r->dereference();
    // The flag was read under the same lock that added the request, so a racing cancelAll either
    // finds the request in the list or it is cancelled here.
    if (gone) request->cancel();
}

void CallerRequests::cancelAll()
{
    std::vector<Request*> outstanding;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_) return;
        gone_ = true;
        for (Request* r : requests_) {
            r->reference();  // the caller's own thread may prune it meanwhile
            outstanding.push_back(r);
        }
    }
    // Runs unlocked, since cancelling can reach a driver's callback.
    for (Request* r : outstanding) {
        r->cancel();
        r->dereference();
    }
}

void addToCurrentCaller(Request* request)
{
    if (CallerRequests* caller = CallerRequests::current()) caller->add(request);
}

bool currentCallerIsPresent()
{
    CallerRequests* caller = CallerRequests::current();
    return !caller || caller->isPresent();
}

}  // namespace kernel
