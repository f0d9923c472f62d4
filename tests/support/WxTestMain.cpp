#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <csignal>

#include "support/EventLoopRunner.h"

// Test programs of the wx-based libraries: the framework's base is initialised once, without
// a display, as the service role runs.
int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    wxInitializer initializer;
    if (!initializer.IsOk()) {
        fprintf(stderr, "wxWidgets could not be initialised\n");
        return 99;
    }
    const int result = RUN_ALL_TESTS();
    releaseEventLoop();
    return result;
}
