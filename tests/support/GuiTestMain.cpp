#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <csignal>
#include <cstdio>

#include "support/EventLoopRunner.h"

namespace {

// The application object of the graphical tests: a display, no windows of its own, and no
// end of the program when the last window goes.
class GuiTestApp : public wxApp {
public:
    bool OnInit() override
    {
        SetExitOnFrameDelete(false);
        return true;
    }
};

}  // namespace

// Test programs of the graphical client: the framework is initialised with its display
// (tests run under xvfb-run), as the graphical role runs.
int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new GuiTestApp());
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        fprintf(stderr, "the graphical framework could not be initialised (no display?)\n");
        return 99;
    }
    const int result = RUN_ALL_TESTS();
    wxTheApp->ProcessIdle();
    releaseEventLoop();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
