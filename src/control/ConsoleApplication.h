#pragma once

#include "core/LocalApplication.h"

#include <wx/app.h>

// The framework console application of the service (and of one-shot actions run without a
// display): the same application core as the graphical client, without windows.
class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();
    ~ConsoleApplication() override;

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;
    // The main loop's end closes the service's control handler to events.
    void OnEventLoopExit(wxEventLoopBase* loop) override;
};
