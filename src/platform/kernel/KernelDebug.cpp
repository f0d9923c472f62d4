/*
 * Keeps one process-wide handler behind a mutex and passes reports to it, or prints and aborts
 * when none is set.
 */
#include "platform/kernel/KernelDebug.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kernel {

namespace {
std::mutex& handlerMutex()
{
    static std::mutex m;
    return m;
}
ViolationHandler& currentHandler()
{
    static ViolationHandler h;
    return h;
}
}  // namespace

ViolationHandler setViolationHandler(ViolationHandler handler)
{
    std::lock_guard<std::mutex> lock(handlerMutex());
    ViolationHandler previous = std::move(currentHandler());
    currentHandler() = std::move(handler);
    return previous;
}

void reportViolation(const std::string& what)
{
    // Copied under the lock and called outside it, so a handler may itself call
    // setViolationHandler.
    ViolationHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        handler = currentHandler();
    }
    if (handler) {
        handler(what);
        // With a handler installed the caller carries on, so code after a report must still leave
        // by a valid path.
        return;
    }
    std::fprintf(stderr, "kernel rule broken: %s\n", what.c_str());
    std::abort();
}

}  // namespace kernel
