#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/thread.h>

#include <csignal>
#include <cstdlib>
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
    // With TZ unset, the C library frees and copies its record of the zone's name at every
    // local-time conversion, under a lock of its own that the thread checker cannot see: two
    // connect threads asking for the local time at once are then reported as a race. Named
    // here as the zone file the library reads when TZ is unset, the name is found unchanged
    // and the record left alone; the zone is read once, before any thread starts.
    if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 0);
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
