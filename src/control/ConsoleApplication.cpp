#include "control/ConsoleApplication.h"

ConsoleApplication::ConsoleApplication() : LocalApplication(this) {}

ConsoleApplication::~ConsoleApplication() = default;

bool ConsoleApplication::OnInit()
{
    if (!wxAppConsole::OnInit()) return false;
    return OnInitImpl();
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    OnInitCmdLineImpl(parser);
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    OnCmdLineParsedImpl(parser);
    return true;
}
