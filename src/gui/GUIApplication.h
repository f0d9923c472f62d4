#pragma once

#include "core/LocalApplication.h"

#include <wx/app.h>

// The framework application of the graphical client: the framework's start-up and
// command-line overrides hand over to the application core.
class GUIApplication : public wxApp, public LocalApplication {
public:
    GUIApplication();
    ~GUIApplication() override;

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;
    // A fatal exception of the framework is not handled here.
    void OnFatalException() override {}
};
