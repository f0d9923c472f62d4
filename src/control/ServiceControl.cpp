/*
 * Installs, removes, starts and stops the service through the Windows service manager, and reports
 * failures through the application's responseOutputter. Each operation opens the manager, then the
 * service with the rights it asks for, and returns true when the wanted state is reached or, for a
 * start, already under way. Waiting is done by polling: a start is given up when the check point
 * stands still for longer than the wait hint, a stop when 30 seconds have passed since the call.
 * Both take time and sleep from one replaceable clock, so elapsed times and pauses agree.
 */
#include "control/ServiceControl.h"

#include "core/LocalApplication.h"
#include "core/Translation.h"
#include "core/Version.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/ServiceManager.h"
#include "platform/win32/WinError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <wx/filename.h>

namespace {

using platform::ServiceManager;
using platform::ServiceStatus;

// How long a stop may take, counted from the call.
constexpr uint32_t kStopLimitMs = 30000;
// The shortest pause between two queries after the stop control, so that a service that
// reports no wait hint is polled, not spun on.
constexpr uint32_t kStopPollFloorMs = 100;

// Shared by tickCount and sleepFor. A member left empty falls back to the real clock or the real
// sleep.
ServiceWaitClock& waitClock()
{
    static ServiceWaitClock clock;
    return clock;
}

uint32_t tickCount()
{
    if (waitClock().tickCount) return waitClock().tickCount();
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The count is cut to 32 bits and wraps after about 49.7 days. Callers compare differences,
    // not the values themselves, and unsigned subtraction stays right across one wrap: from
    // 4294967290 to 10 is 16 ms.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void sleepFor(uint32_t ms)
{
    if (waitClock().sleep) return waitClock().sleep(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Sleeps, but not past the end of the stop limit by more than a tick.
void sleepWithinStopLimit(uint32_t ms, uint32_t begin)
{
    uint32_t elapsed = tickCount() - begin;
    // The extra millisecond carries the sleep past the limit, so the caller's "greater than" test
    // ends the wait at once. With 29500 ms gone, a pause of 1000 ms is cut to 501 and ends at
    // 30001. Past the limit the pause is 0, which also keeps the unsigned subtraction from
    // wrapping.
    uint32_t left = elapsed <= kStopLimitMs ? kStopLimitMs - elapsed + 1 : 0;
    sleepFor(std::min(ms, left));
}

const wxString kDisplayName = core::kServiceDisplayName;

// "<display name> service <call> failed, error <n> (<text>)".
wxString callFailed(const char* call, uint32_t error)
{
    return wxString::Format("%s service %s failed, error %lu (%s)", kDisplayName, call,
                            static_cast<unsigned long>(error), wxString::FromUTF8(platform::winErrorText(error)));
}

// Opens the manager with full access, or reports why it cannot be opened.
std::unique_ptr<ServiceManager> openManager(LocalApplication& app, bool administratorHint)
{
    // A null result has already been reported, so callers just return false.
    uint32_t error = 0;
    auto manager = ServiceManager::open(platform::kManagerAllAccess, &error);
    if (manager) return manager;
    app.responseOutputter(callFailed("OpenSCManager", error));
    if (administratorHint && error == platform::kErrorAccessDenied)
        app.responseOutputter("Try running as an administrator");
    return nullptr;
}

// Writes one path in quotes so that the command-line split gives it back whole: backslashes
// before a quote (or the closing quote) are doubled and a quote inside is escaped.
wxString quoted(const wxString& path)
{
    wxString out = "\"";
    // Backslashes are held back until the next character shows whether they stand before a quote,
    // where they need doubling, or before anything else, where they are written as they are.
    size_t slashes = 0;
    for (wxUniChar c : path) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote becomes three: two stand for the backslash itself and
            // the third escapes the quote.
            out.append(2 * slashes + 1, '\\');
            out += '"';
        } else {
            out.append(slashes, '\\');
            out += c;
        }
        slashes = 0;
    }
    // A path that ends in a backslash, such as C:\dir\, is written as "C:\dir\\"; with a single
    // one the closing quote would be read as part of the path.
    out.append(2 * slashes, '\\');
    out += "\"";
    return out;
}

}  // namespace

uint32_t serviceWaitTime(uint32_t waitHint)
{
    // A tenth of the hint, kept between 1 and 10 seconds: a hint of 3000 gives 1000 ms, 50000
    // gives 5000 and 200000 gives 10000.
    return std::clamp(waitHint / 10, 1000u, 10000u);
}

void setServiceWaitClock(ServiceWaitClock clock)
{
    waitClock() = std::move(clock);
}

wxString serviceCommandLine(const wxString& executable, bool admin, bool noAutoFind, const wxString& logTarget,
                            const wxString& configPath)
{
    // The executable is quoted even without spaces, so its path stays one argument. Options that
    // are unset or empty are left out altogether.
    wxString line = quoted(executable) + " -n";
    if (admin) line += " --admin";
    if (noAutoFind) line += " -e";
    if (!logTarget.empty()) line += " --log=" + quoted(logTarget);
    if (!configPath.empty()) line += " --config=" + quoted(configPath);
    return line;
}

// A file the service is told about, made absolute against this process's folder: the service
// runs in a folder of its own, where a relative name would mean another file. The event-log
// target is no file.
wxString pathForService(const wxString& path)
{
    // An empty path has to stay empty: made absolute it would name the current folder, and
    // serviceCommandLine would add an option for it.
    if (path.empty() || path == "OSEventLog") return path;
    wxFileName file(path);
    // Environment variables are not among the flags, so a name that contains one keeps it as
    // written.
    file.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    return file.GetFullPath();
}

bool installService(LocalApplication& app)
{
    auto manager = openManager(app, true);
    if (!manager) return false;
    uint32_t error = 0;
    // An installed service counts as success and keeps its stored command line; the current flags
    // and paths are not applied to it.
    if (manager->openService(core::kServiceName, platform::kServiceAllAccess, &error)) return true;
    if (error != platform::kErrorServiceDoesNotExist) {
        app.responseOutputter(callFailed("OpenService", error));
        return false;
    }

    // Cleared so that an error left from an earlier call is not reported as the cause. If the path
    // lookup sets none, ENOENT stands in.
    errno = 0;
    std::string executable = platform::executablePath();
    if (executable.empty()) {
        app.responseOutputter(callFailed("GetModuleFileName", platform::winErrorFromErrno(errno ? errno : ENOENT)));
        return false;
    }

    platform::ServiceConfig config;
    config.displayName = core::kServiceDisplayName;
    config.startType = platform::ServiceStartType::Automatic;
    config.commandLine = serviceCommandLine(wxString::FromUTF8(executable), app.adminFlag,
                                            app.installServiceNoAutoFindFlag, pathForService(app.logTarget),
                                            pathForService(app.configPath))
                             .utf8_string();
    auto service = manager->createService(core::kServiceName, config, platform::kServiceAllAccess, &error);
    if (!service) {
        app.responseOutputter(wxString::Format("CreateService failed, error %lu (%s)", static_cast<unsigned long>(error),
                                               wxString::FromUTF8(platform::winErrorText(error))));
        return false;
    }
    // The service exists by now, so a description that cannot be set does not turn the
    // installation into a failure.
    service->setDescription("Provides virtualized access to USB devices over a network", &error);
    app.responseOutputter(wxString::Format(translate("SERVICE_INSTALL_SUCCESS"), kDisplayName));
    return true;
}

bool removeService(LocalApplication& app)
{
    auto manager = openManager(app, true);
    if (!manager) return false;
    uint32_t error = 0;
    // Asks for the delete right alone; no stop is requested here.
    auto service = manager->openService(core::kServiceName, platform::kServiceDelete, &error);
    if (!service) {
        // A service that is not there is already removed, so this succeeds without a message.
        if (error == platform::kErrorServiceDoesNotExist) return true;
        app.responseOutputter(callFailed("OpenService", error));
        return false;
    }
    if (!service->remove(&error)) {
        app.responseOutputter(callFailed("DeleteService", error));
        return false;
    }
    app.responseOutputter(wxString::Format(translate("SUCCESS_REMOVE_SERVICE"), kDisplayName));
    return true;
}

bool startService(LocalApplication& app)
{
    auto manager = openManager(app, true);
    if (!manager) return false;
    uint32_t error = 0;
    auto service = manager->openService(core::kServiceName, platform::kServiceAllAccess, &error);
    if (!service) {
        app.responseOutputter(callFailed("OpenService", error));
        app.responseOutputter("Make sure the service is installed first with the -i command");
        return false;
    }
    ServiceStatus status;
    if (!service->queryStatus(&status, &error)) {
        app.responseOutputter(callFailed("QueryServiceStatusEx (initial)", error));
        return false;
    }

    // A stop in progress is waited out while it makes progress.
    if (status.state == platform::kServiceStopPending) {
        // Progress means a check point above the last one seen, which restarts the time allowed.
        // With a hint of 3000 the loop polls every 1000 ms and gives up once more than 3000 ms
        // pass without a rise. With a hint of 0 the first poll without progress ends the wait.
        uint32_t checkPoint = status.checkPoint;
        uint32_t start = tickCount();
        while (status.state == platform::kServiceStopPending) {
            sleepFor(serviceWaitTime(status.waitHint));
            if (!service->queryStatus(&status, &error)) {
                app.responseOutputter(callFailed("QueryServiceStatusEx (wait)", error));
                return false;
            }
            if (status.state == platform::kServiceStopped) break;
            if (status.checkPoint > checkPoint) {
                checkPoint = status.checkPoint;
                start = tickCount();
            } else if (tickCount() - start > status.waitHint) {
                app.responseOutputter(wxString::Format("Timeout waiting for the %s service to stop", kDisplayName));
                return false;
            }
        }
    }

    // Running and starting both count as success, and a start already under way is not waited for.
    // Only a stopped service goes on to the start call; a paused one, for example, is refused.
    switch (status.state) {
    case platform::kServiceRunning:
        app.responseOutputter(wxString::Format("%s service is already running", kDisplayName));
        return true;
    case platform::kServiceStartPending:
        app.responseOutputter(wxString::Format("%s service is currently starting, please wait", kDisplayName));
        return true;
    case platform::kServiceStopped: break;
    default:
        app.responseOutputter(wxString::Format("%s service is in state %d, and cannot be started at this time",
                                               kDisplayName, static_cast<int>(status.state)));
        return false;
    }

    if (!service->start(&error)) {
        app.responseOutputter(callFailed("StartService", error));
        return false;
    }
    // This first query gives the check point and hint that the wait measures against. A service
    // that is already running skips the loop and returns true at the end.
    if (!service->queryStatus(&status, &error)) {
        app.responseOutputter(callFailed("QueryServiceStatusEx start (initial)", error));
        return false;
    }
    uint32_t start = tickCount();
    uint32_t checkPoint = status.checkPoint;
    while (status.state == platform::kServiceStartPending) {
        sleepFor(serviceWaitTime(status.waitHint));
        if (!service->queryStatus(&status, &error)) {
            app.responseOutputter(callFailed("QueryServiceStatusEx (start wait)", error));
            return false;
        }
        if (status.state == platform::kServiceRunning) return true;
        // A start that ended otherwise (the service stopped) is reported below, not as a
        // time-out.
        if (status.state != platform::kServiceStartPending) break;
        // Time counts from the last rise of the check point, so a slow start may take any length
        // while it keeps reporting progress.
        if (status.checkPoint > checkPoint) {
            checkPoint = status.checkPoint;
            start = tickCount();
            continue;
        }
        uint32_t now = tickCount();
        app.responseOutputter(wxString::Format("%d,%d,%d", static_cast<int>(now), static_cast<int>(start),
                                               static_cast<int>(status.waitHint)));
        if (now - start > status.waitHint) {
            app.responseOutputter(wxString::Format("Timeout waiting the %s service to start", kDisplayName));
            return false;
        }
    }
    // Reached when the first query or a later one shows a state other than start pending. The exit
    // code in the status helps to tell why a service stopped again.
    if (status.state != platform::kServiceRunning) {
        app.responseOutputter(wxString::Format("%s service not started", kDisplayName));
        app.responseOutputter(wxString::Format("  Current State: %d", static_cast<int>(status.state)));
        app.responseOutputter(wxString::Format("  Exit Code: %d", static_cast<int>(status.win32ExitCode)));
        app.responseOutputter(wxString::Format("  Check Point: %d", static_cast<int>(status.checkPoint)));
        app.responseOutputter(wxString::Format("  Wait Hint: %d", static_cast<int>(status.waitHint)));
        return false;
    }
    return true;
}

bool stopService(LocalApplication& app)
{
    // Taken before the manager is opened, so that opening it and both waits below share the one
    // 30-second limit.
    const uint32_t begin = tickCount();
    auto manager = openManager(app, false);
    if (!manager) return false;
    uint32_t error = 0;
    // Asks just for the rights to stop and to query, which is less than a start requests.
    auto service =
        manager->openService(core::kServiceName, platform::kServiceStop | platform::kServiceQueryStatus, &error);
    if (!service) {
        app.responseOutputter(callFailed("OpenService", error));
        return false;
    }
    ServiceStatus status;
    if (!service->queryStatus(&status, &error)) {
        app.responseOutputter(callFailed("QueryServiceStatusEx", error));
        return false;
    }
    if (status.state == platform::kServiceStopped) return true;

    const wxString timedOut = wxString::Format("%s service error stop timed out", kDisplayName);
    // A stop that is already under way is waited for before any control is sent. If it ends in the
    // stopped state, the stop control below fails with kErrorServiceNotActive, which counts as
    // success; in another state the service is sent the control as usual.
    while (status.state == platform::kServiceStopPending) {
        sleepWithinStopLimit(serviceWaitTime(status.waitHint), begin);
        if (!service->queryStatus(&status, &error)) {
            app.responseOutputter(callFailed("QueryServiceStatusEx", error));
            return false;
        }
        if (status.state == platform::kServiceStopped) break;
        if (tickCount() - begin > kStopLimitMs) {
            app.responseOutputter(timedOut);
            return false;
        }
    }

    if (!service->sendStop(&status, &error)) {
        // A service that stopped meanwhile needs no stop control.
        if (error == platform::kErrorServiceNotActive) return true;
        app.responseOutputter(callFailed("ControlService (stop)", error));
        return false;
    }
    while (status.state != platform::kServiceStopped) {
        // The whole hint is slept here, not a tenth as in the wait above, but within what is left
        // of the limit. A hint of 0 gives 100 ms; a hint of 20000 with 15000 ms gone gives 15001.
        sleepWithinStopLimit(std::max(status.waitHint, kStopPollFloorMs), begin);
        if (!service->queryStatus(&status, &error)) {
            app.responseOutputter(callFailed("QueryServiceStatusEx (stop wait)", error));
            return false;
        }
        if (status.state == platform::kServiceStopped) return true;
        // Tested after the query, so a service that stops during the last pause still counts as
        // stopped.
        if (tickCount() - begin > kStopLimitMs) {
            app.responseOutputter(timedOut);
            return false;
        }
    }
    return true;
}
