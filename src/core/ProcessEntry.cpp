/*
 * Holds the process-wide state and the helpers used around process start: resetting that state,
 * finding a switch, and reporting assertions and a failed service dispatcher. The state lives in
 * one static object that callers reach by reference.
 */
#include "core/ProcessEntry.h"

#include "core/Version.h"
#include "platform/win32/EventLog.h"
#include "platform/win32/NamedMutex.h"

#include <cstring>
#include <wx/log.h>

namespace core {

ProcessState& processState()
{
    static ProcessState state;
    return state;
}

void resetProcessState(int argc, char** argv)
{
    ProcessState& s = processState();
    std::memset(s.pipeName, 0, sizeof s.pipeName);
    // Copying at most 63 characters into the zeroed 64-byte array keeps the terminating zero.
    std::strncpy(s.pipeName, "\\\\.\\pipe\\qoclient", sizeof s.pipeName - 1);
    s.frontEnd = false;
    s.frontEndMutex.reset();
    s.exitCode = 0;
    s.argc = argc;
    // Only the pointer is kept, so the argument array must outlive its later readers.
    s.argv = argv;
}

bool hasServiceSwitch(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        // The search starts after the program name and skips null entries; "-nx" does not match.
        if (argv[i] && std::strcmp(argv[i], "-n") == 0) return true;
    }
    return false;
}

wxString assertText(const wxString& file, int line, const wxString& func, const wxString& cond,
                    const wxString& msg)
{
    return "assert:" + file + "," + wxString::Format("%d", line) + "," + func + "," + cond + "," + msg;
}

void assertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                   const wxString& msg)
{
    // The record's text is taken literally: a '%' in an assertion message is not a format.
    wxLogMessage("%s", assertText(file, line, func, cond, msg));
}

void reportDispatcherFailure(uint32_t error)
{
    char text[255];
    std::snprintf(text, sizeof text, "StartServiceCtrlDispatcher (run()) failed, error %d", static_cast<int>(error));
    platform::EventSource source(kServiceDisplayName);
    source.report(platform::EventType::Error, 0, 1, {text});
}

}  // namespace core
