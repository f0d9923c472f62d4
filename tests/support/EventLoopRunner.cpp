#include "support/EventLoopRunner.h"

#include "support/Patience.h"

#include <memory>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

namespace {

std::unique_ptr<wxEventLoopBase>& sharedLoop()
{
    static std::unique_ptr<wxEventLoopBase> loop;
    return loop;
}

// The application object's own console loop, made the active one at the first turn and kept
// active until the program ends, so that a post from any thread wakes it as it wakes the
// program's main loop. One loop for the whole program: a post wakes whichever loop is active,
// and a loop made per call would be freed while another thread still wakes it.
wxEventLoopBase& testEventLoop()
{
    std::unique_ptr<wxEventLoopBase>& loop = sharedLoop();
    if (!loop) {
        loop.reset(wxApp::GetInstance()->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(loop.get());
    }
    return *loop;
}

bool runLoop(const std::function<bool()>& done, std::chrono::milliseconds span)
{
    // Each turn handles what is queued and then sleeps until the next wake-up (at most a few
    // milliseconds, for the deadline).
    wxEventLoopBase& loop = testEventLoop();
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
        wxApp::GetInstance()->ProcessPendingEvents();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        loop.DispatchTimeout(5);
    }
}

}  // namespace

bool runEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    return runLoop(done, qotest::patient(deadline));
}

bool runEventLoopFor(std::chrono::milliseconds span, const std::function<bool()>& stop)
{
    return runLoop([&] { return stop && stop(); }, span);
}

void drainEventLoop()
{
    runEventLoopUntil([] { return !wxApp::GetInstance()->HasPendingEvents(); });
}

void releaseEventLoop()
{
    std::unique_ptr<wxEventLoopBase>& loop = sharedLoop();
    if (!loop) return;
    wxEventLoopBase::SetActive(nullptr);
    loop.reset();
}
