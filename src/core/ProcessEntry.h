#pragma once

#include <cstdint>
#include <memory>
#include <wx/string.h>

namespace platform {
class NamedMutex;
}

// What the process entry decides before the framework runs, and the state it leaves for
// the rest of the program.
namespace core {

// Process-wide state, written by `main` before any other thread exists.
struct ProcessState {
    char pipeName[64] = {};                           // "\\.\pipe\qoclient"
    bool frontEnd = false;                            // this process is the service front end
    std::unique_ptr<platform::NamedMutex> frontEndMutex;
    int exitCode = 0;                                 // set by the one-shot control action only
    int argc = 0;                                     // kept for the service worker thread
    char** argv = nullptr;
    bool displayAvailable = false;                    // the graphical roles can open a display
};

ProcessState& processState();

// Clears the process-wide state and writes the pipe name.
void resetProcessState(int argc, char** argv);

// True when one argument, from the first to the last, is exactly "-n".
bool hasServiceSwitch(int argc, char** argv);

// The framework's assertion hook: logs "assert:<file>,<line>,<function>,<condition>,<message>"
// as one message-level record and lets the program go on.
void assertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                   const wxString& msg);

// The text of an assertion's log record.
wxString assertText(const wxString& file, int line, const wxString& func, const wxString& cond,
                    const wxString& msg);

// Reports a service dispatcher that could not start as one error entry of the event log.
void reportDispatcherFailure(uint32_t error);

}  // namespace core
