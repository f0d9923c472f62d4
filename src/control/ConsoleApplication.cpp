/*
 * Forwards the framework's console callbacks to the shared application core, adding the base
 * class's own step where it is needed.
 */
#include "control/ConsoleApplication.h"

#include "control/Service.h"

#include <wx/evtloop.h>

ConsoleApplication::ConsoleApplication() : LocalApplication(this) {}

ConsoleApplication::~ConsoleApplication() = default;

bool ConsoleApplication::OnInit()
{
    // The base call parses the command line and so runs the three callbacks below; OnInitImpl()
    // therefore starts after the options have been handled.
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

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    OnCmdLineErrorImpl();
    return wxAppConsole::OnCmdLineError(parser);
}

void ConsoleApplication::OnEventLoopExit(wxEventLoopBase* loop)
{
    // Still inside the loop: a control that is posting now finishes first, and none posts
    // after.
    if (loop && loop->IsMain()) serviceApplicationEnded();
    wxAppConsole::OnEventLoopExit(loop);
}
