// twenum: for installations done by hand or by another installer. Creates the root node of
// the virtual host controller when there is none, installs the driver on it and waits until
// the driver's device interface comes, at most 90 seconds.
//
// Exit code 1 only when the arrival could not be registered for or did not come in time;
// every other outcome, also a reported error, ends with 0: installers that run it look at
// the exit code only for the wait.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/DeviceInfoSet.h"
#include "platform/win32/DeviceSetup.h"
#include "platform/win32/MessageWindow.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/WinError.h"

namespace {

constexpr const char* kTitle = "Virtual USB Enumerator";
constexpr const char* kWindowClass = "VirtualUSBEnumerator";
constexpr const char* kUsbClass = "{36fc9e60-c465-11cf-8056-444553540000}";
constexpr const char* kUsb2HardwareId = "ROOT\\TWHCD";
constexpr const char* kUsb3HardwareId = "ROOT\\TWUSB3HC";
constexpr const char* kUsb2Inf = "twhcd.inf";
// The hub's interface (there once the controller has created the hub and the hub driver
// runs on it), and the USB 3 controller's own interface.
constexpr const char* kHubInterface = "{7d2a91c4-5e08-4b3f-a6d1-c39e84f27b15}";
constexpr const char* kUsb3HcdInterface = "{a38f5d21-c7e4-4d96-b05a-6f2c81e9d347}";
constexpr uintptr_t kTimerId = 1;
constexpr uint32_t kArrivalTimeoutMs = 90000;
// The hardware-id list is read into a buffer of this size; a longer list is not compared.
constexpr size_t kHardwareIdBuffer = 63;

// What the window procedure needs of the program.
struct EnumeratorState {
    bool usb3 = false;
    std::string instancePath;  // the node created
    platform::DeviceNotificationHandle notification = nullptr;
} state;

const char* hardwareId() { return state.usb3 ? kUsb3HardwareId : kUsb2HardwareId; }

// Ends the process at once, with what was written so far.
[[noreturn]] void endProcess(int code)
{
    std::fflush(stdout);
    std::_Exit(code);
}

// There is no message box on this machine: the text goes to standard output, as it does when
// started from a console.
void reportEnumeratorError(const char* step, uint32_t error)
{
    char text[255];
    if (error == platform::kErrorAccessDenied) {
        std::snprintf(text, sizeof text, "\nPlease run this with Administrator privileges\n");
    } else if (error == platform::kErrorNoDriverSelected) {
        std::snprintf(text, sizeof text,
                      "\nError, a root-enumerated HCD device has been created, but there are no drivers to bind!\n");
    } else {
        std::snprintf(text, sizeof text, "\nThere was an error running the %s (%s returned 0x%08x)\n", kTitle, step,
                      error);
    }
    std::fputs(text, stdout);
    std::fflush(stdout);
}

size_t multiStringBytes(const std::vector<std::string>& ids)
{
    size_t bytes = 1;
    for (const std::string& id : ids) bytes += id.size() + 1;
    return bytes;
}

// True when a node whose first hardware id is the mode's exists, or when the devices could
// not be listed (reported then: there is no telling whether one exists).
bool findExistingHcdNode(bool usb3)
{
    std::vector<platform::SetupDevice> devices;
    if (uint32_t error = platform::setupListDevices({}, &devices)) {
        reportEnumeratorError("SetDiGetClassDevs", error);
        return true;
    }
    const std::string wanted = usb3 ? kUsb3HardwareId : kUsb2HardwareId;
    for (const platform::SetupDevice& device : devices) {
        if (device.hardwareIds.empty() || multiStringBytes(device.hardwareIds) > kHardwareIdBuffer) continue;
        if (device.hardwareIds[0] == wanted) return true;
    }
    return false;
}

bool registerHubArrivalNotification(platform::WindowHandle window, uint32_t* error)
{
    state.notification =
        platform::registerDeviceInterfaceNotification(window, state.usb3 ? kUsb3HcdInterface : kHubInterface, error);
    return state.notification != nullptr;
}

bool installHcdDriver(platform::WindowHandle window)
{
    platform::NewDevLibrary newdev;
    if (uint32_t error = platform::loadNewDevLibrary(&newdev)) {
        reportEnumeratorError("LoadLibrary", error);
        return false;
    }
    if (newdev.hasDiInstallDevice) {
        if (uint32_t error = platform::setupInstallDevice(state.instancePath)) {
            reportEnumeratorError("diInstallDevice", error);
            platform::postWindowMessage(window, platform::kWmClose, 0, 0);
            return false;
        }
        return true;
    }
    // Older systems install by hardware id from the INF beside this program. This road names
    // the USB 2 controller and its INF whatever the mode: systems without DiInstallDevice
    // predate the USB 3 controller.
    const std::string exe = platform::executablePath();
    const std::string inf = exe.substr(0, exe.rfind('/') + 1) + kUsb2Inf;
    if (uint32_t error = platform::setupUpdateDriverForDevices(kUsb2HardwareId, inf)) {
        reportEnumeratorError("UpdateDriverForPlugAndPlayDevices", error);
        return false;
    }
    return true;
}

intptr_t enumeratorWndProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    switch (message) {
    case platform::kWmCreate:
        if (uint32_t error = 0; !registerHubArrivalNotification(window, &error)) {
            reportEnumeratorError("RegisterDeviceNotification", error);
            endProcess(1);
        }
        if (installHcdDriver(window)) {
            platform::setWindowTimer(window, kTimerId, kArrivalTimeoutMs);
        } else {
            platform::postWindowMessage(window, platform::kWmClose, 0, 0);
        }
        return 0;
    case platform::kWmDeviceChange:
        // Any arrival of the registered interface class is the one waited for.
        if (wParam == platform::kDbtDeviceArrival) platform::postWindowMessage(window, platform::kWmClose, 0, 0);
        return 0;
    case platform::kWmTimer:
        endProcess(1);
    case platform::kWmClose:
        platform::unregisterDeviceNotification(state.notification);
        state.notification = nullptr;
        platform::destroyWindow(window);
        return 0;
    case platform::kWmDestroy:
        platform::postQuitMessage(0);
        return 0;
    default:
        return platform::defaultWindowProcedure(window, message, wParam, lParam);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // "-3" anywhere in the arguments, also inside another one, selects the USB 3 controller.
    // Only the arguments are looked at: the program's own path may contain the text too.
    for (int i = 1; i < argc; ++i) state.usb3 = state.usb3 || std::string(argv[i]).find("-3") != std::string::npos;

    if (findExistingHcdNode(state.usb3)) return 0;

    platform::DeviceInfoSet node;
    struct Step {
        const char* name;
        std::function<uint32_t()> run;
    };
    const Step steps[] = {
        {"SetupDiCreateDeviceInfo", [&] { return node.create(kUsbClass); }},
        {"SetupDiCreateDeviceInfo", [&] { return node.createDevice("USB"); }},
        {"SetupDiSetDeviceRegistryProperty", [&] { return node.setHardwareIds({hardwareId()}); }},
        {"SetupDiCallClassInstaller", [&] { return node.registerDevice(); }},
    };
    for (const Step& step : steps) {
        if (uint32_t error = step.run()) {
            reportEnumeratorError(step.name, error);
            return 0;
        }
    }
    state.instancePath = node.instancePath();

    if (uint32_t error = platform::registerWindowClass(kWindowClass, enumeratorWndProc)) {
        reportEnumeratorError("initWindowClass", error);
        return 0;
    }
    uint32_t error = 0;
    if (!platform::createWindow(kWindowClass, kTitle, &error)) {
        reportEnumeratorError("CreateWindowEx", error);
        return 0;
    }

    platform::WindowMessage message;
    for (;;) {
        int got = platform::getWindowMessage(&message);
        if (got == 0) break;
        if (got == -1) {
            reportEnumeratorError("GetMessage", platform::kErrorInvalidParameter);
            break;
        }
        platform::dispatchWindowMessage(message);
    }
    return 0;
}
