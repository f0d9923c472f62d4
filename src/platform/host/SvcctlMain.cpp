// svcctl: sends a control to a running service of this machine folder through the service
// manager, as the system's own tool does, and prints what the service's handler answered.
//   svcctl stop NAME | interrogate NAME           the manager's controls
//   svcctl power NAME EVENT                       a power event (4: suspend)
//   svcctl device NAME EVENT INTERFACE-PATH       a device event (32768: arrival) for an interface
//   svcctl control NAME CODE [EVENT]              any control code
// Prints "OK" (exit code 0) or "FAILED <error> (<text>)" (exit code 1). Every control but
// interrogate needs an elevated caller, as changing a service's course does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/ServiceManager.h"
#include "platform/win32/WinError.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: svcctl stop NAME | interrogate NAME | power NAME EVENT |\n"
                 "              device NAME EVENT INTERFACE-PATH | control NAME CODE [EVENT]\n");
    return 2;
}

bool number(const std::string& text, uint32_t* value)
{
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || parsed > 0xFFFFFFFFul) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

int failed(uint32_t error)
{
    std::printf("FAILED %lu (%s)\n", static_cast<unsigned long>(error), platform::winErrorText(error).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return usage();
    const std::string& verb = args[0];
    uint32_t control = 0, eventType = 0;
    std::string interfaceName;
    if (verb == "stop" && args.size() == 2) {
        control = platform::kServiceControlStop;
    } else if (verb == "interrogate" && args.size() == 2) {
        control = platform::kServiceControlInterrogate;
    } else if (verb == "power" && args.size() == 3 && number(args[2], &eventType)) {
        control = platform::kServiceControlPowerEvent;
    } else if (verb == "device" && args.size() == 4 && number(args[2], &eventType)) {
        control = platform::kServiceControlDeviceEvent;
        interfaceName = args[3];
    } else if (verb == "control" && (args.size() == 3 || args.size() == 4) && number(args[2], &control) &&
               (args.size() == 3 || number(args[3], &eventType))) {
    } else {
        return usage();
    }

    uint32_t error = 0;
    auto manager = platform::ServiceManager::open(platform::kManagerConnect, &error);
    if (!manager) return failed(error);
    auto service = manager->openService(args[1], platform::kServiceAllAccess, &error);
    if (!service && error == platform::kErrorAccessDenied && control == platform::kServiceControlInterrogate)
        service = manager->openService(args[1], platform::kServiceInterrogate, &error);
    if (!service) return failed(error);
    platform::ServiceStatus status;
    if (!service->sendControl(control, eventType, interfaceName, &status, &error)) return failed(error);
    std::printf("OK\n");
    return 0;
}
