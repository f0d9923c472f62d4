#include "support/EventLoopRunner.h"

#include <memory>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

bool runEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    // The application object's own console loop, made the active one, so that a post from any
    // thread wakes it as it wakes the program's main loop. Each turn handles what is queued and
    // then sleeps until the next wake-up (at most a few milliseconds, for the deadline).
    std::unique_ptr<wxEventLoopBase> loop(wxApp::GetInstance()->GetTraits()->CreateEventLoop());
    wxEventLoopActivator activate(loop.get());
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        wxApp::GetInstance()->ProcessPendingEvents();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        loop->DispatchTimeout(5);
    }
}

void drainEventLoop()
{
    runEventLoopUntil([] { return !wxApp::GetInstance()->HasPendingEvents(); });
}
