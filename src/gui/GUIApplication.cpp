#include "gui/GUIApplication.h"

// Only a desktop session asks whether it may end, so only the graphical client listens.
GUIApplication::GUIApplication() : LocalApplication(this)
{
    Bind(wxEVT_QUERY_END_SESSION, &LocalApplication::onQueryEndSession, static_cast<LocalApplication*>(this));
}

GUIApplication::~GUIApplication()
{
    Unbind(wxEVT_QUERY_END_SESSION, &LocalApplication::onQueryEndSession, static_cast<LocalApplication*>(this));
}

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

bool GUIApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    OnCmdLineErrorImpl();
    return wxApp::OnCmdLineError(parser);
}
