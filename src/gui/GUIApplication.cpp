#include "gui/GUIApplication.h"

GUIApplication::GUIApplication() : LocalApplication(this) {}

GUIApplication::~GUIApplication() = default;

bool GUIApplication::OnInit()
{
    // The framework's own start-up runs the command-line parser (help and parse errors end here).
    if (!wxApp::OnInit()) return false;
    return OnInitImpl();
}

void GUIApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    OnInitCmdLineImpl(parser);
}

bool GUIApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    OnCmdLineParsedImpl(parser);
    return true;
}
