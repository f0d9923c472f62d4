#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <csignal>
#include <ctime>

#include "support/EventLoopRunner.h"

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
    // The framework makes the lock of its log levels, which every log call takes, on first
    // use, as a function static. Made here, before the tests start threads: the thread
    // checker does not see the framework's uninstrumented check of such a static, and would
    // take a second thread's first use of it for a race with the thread that made it.
    wxLog::GetComponentLevel(wxString());
    const int result = RUN_ALL_TESTS();
    releaseEventLoop();
    return result;
}
