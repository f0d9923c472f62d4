#pragma once

#include <cstdint>
#include <functional>
#include <wx/string.h>

class LocalApplication;

// The command-line actions on the service "qoclient": install, remove, start and stop it
// through the machine's service manager. Every text goes to the application core's
// responseOutputter; none of them throws.

// Installs the service with this program's command line for the service role (-n, with
// --admin, -e, --log and --config as the core was started). True when it was installed
// now or was installed already (then nothing is reported).
bool installService(LocalApplication& app);

// Deletes the service. A service that is not installed is no failure and reports nothing.
bool removeService(LocalApplication& app);

// Starts the service and waits until it runs (or its start stalls), reporting what stands
// in the way. True when it runs (or is starting) at the end, also when it ran already.
bool startService(LocalApplication& app);

// Stops the service and waits until it has stopped, at most 30 s from the call. True when
// it is stopped at the end.
bool stopService(LocalApplication& app);

// The service's command line for the given executable and switches, every path quoted (a
// quote or trailing backslashes inside a path are escaped, so the service gets the path whole).
wxString serviceCommandLine(const wxString& executable, bool admin, bool noAutoFind, const wxString& logTarget,
                            const wxString& configPath);

// How long to wait between two status queries while the service is pending: a tenth of its
// wait hint, at least 1000 ms and at most 10000 ms.
uint32_t serviceWaitTime(uint32_t waitHint);

// The clock the waits above run on: milliseconds since an arbitrary start, and a sleep.
// Tests replace it to run long waits on a virtual clock; empty members mean the real ones.
struct ServiceWaitClock {
    std::function<uint32_t()> tickCount;
    std::function<void(uint32_t ms)> sleep;
};
void setServiceWaitClock(ServiceWaitClock clock);
