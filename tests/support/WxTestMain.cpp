#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/thread.h>

#include <csignal>
#include <ctime>

#include "support/EventLoopRunner.h"

namespace {

// A thread of the framework with nothing to do.
class FirstThread : public wxThread {
public:
    FirstThread() : wxThread(wxTHREAD_JOINABLE) {}

private:
    ExitCode Entry() override { return nullptr; }
};

}  // namespace

// Test programs of the wx-based libraries: the framework's base is initialised once, without
// a display, as the service role runs.
int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // The local time zone is read once here, before any thread starts: the framework's
    // local-time helpers would otherwise have the C library load it on whichever threads
    // first ask, at the same time.
    tzset();
    ::testing::InitGoogleTest(&argc, argv);
    wxInitializer initializer;
    if (!initializer.IsOk()) {
        fprintf(stderr, "wxWidgets could not be initialised\n");
        return 99;
    }
    // The framework makes some locks on first use, as function statics: that of its list of
    // per-thread records (first taken when a thread it started looks whether it may log) and
    // that of its log levels (taken by every log call). Made here, by one thread run to its
    // end and by the main thread, before the tests start threads: the thread checker does not
    // see the framework's uninstrumented check of such a static, and would take a second
    // thread's first use of one for a race with the thread that made it.
    {
        FirstThread first;
        if (first.Run() == wxTHREAD_NO_ERROR) first.Wait();
    }
    wxLog::GetComponentLevel(wxString());
    const int result = RUN_ALL_TESTS();
    releaseEventLoop();
    return result;
}
