#pragma once

#include <cstdint>
#include <string>

// A small window system for programs that show no window but need one to receive messages:
// window classes, hidden windows with their window procedure, the calling thread's message
// queue, timers and device-interface arrival notifications. There is no screen here: windows
// are never drawn, and a window exists only to have its procedure called.
//
// One message queue serves the process and belongs to the thread that runs the message loop;
// posting (postWindowMessage, timers, notifications) is safe from any thread, everything else
// is for that thread only.
namespace platform {

enum WindowMessageId : uint32_t {
    kWmCreate = 0x0001,
    kWmDestroy = 0x0002,
    kWmClose = 0x0010,
    kWmQuit = 0x0012,
    kWmTimer = 0x0113,
    kWmDeviceChange = 0x0219,
};

// The wParam of WM_DEVICECHANGE when a device interface of a registered class arrived.
constexpr uintptr_t kDbtDeviceArrival = 0x8000;

struct Window;
using WindowHandle = Window*;
using WindowProcedure = intptr_t (*)(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

struct WindowMessage {
    WindowHandle window = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// Registers a window class: 0, kErrorClassAlreadyExists for a name taken, or
// kErrorInvalidParameter for an empty name or no procedure.
uint32_t registerWindowClass(const std::string& className, WindowProcedure procedure);

// Creates a hidden window of a registered class and sends it WM_CREATE before returning. Null
// with *error set when the class is unknown (kErrorCannotFindWndClass) or the procedure
// answered WM_CREATE with -1 (kErrorInvalidWindowHandle; the window is destroyed again).
WindowHandle createWindow(const std::string& className, const std::string& title, uint32_t* error);

// Sends WM_DESTROY to the window and removes it; its messages still queued are dropped. False
// for a window that does not exist (any more).
bool destroyWindow(WindowHandle window);

// Queues a message for the window. False for a window that does not exist.
bool postWindowMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Queues WM_QUIT with the exit code.
void postQuitMessage(int exitCode);

// Waits for the next message: 1 with it in *message, 0 for WM_QUIT (its exit code in wParam),
// -1 for a null `message`.
int getWindowMessage(WindowMessage* message);

// Calls the procedure of the message's window; 0 when that window is gone.
intptr_t dispatchWindowMessage(const WindowMessage& message);

// What a window procedure answers for a message it does not handle itself: WM_CLOSE
// destroys the window, everything else is answered 0.
intptr_t defaultWindowProcedure(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Starts (or restarts) the window's timer `id`: WM_TIMER with wParam `id` is posted every
// `milliseconds`. False for a window that does not exist.
bool setWindowTimer(WindowHandle window, uintptr_t id, uint32_t milliseconds);

// A registered device-interface notification.
struct DeviceNotificationRegistration;
using DeviceNotificationHandle = DeviceNotificationRegistration*;

// Posts WM_DEVICECHANGE / kDbtDeviceArrival to the window, once for each interface of the
// class "{guid}" that is present from now on. Interfaces that are present already when the
// registration is made are reported too: a root node here starts on its driver as soon as it
// is created, so the interface a caller waits for may come before the caller registers. Null
// with *error set for a malformed class or a window that does not exist.
DeviceNotificationHandle registerDeviceInterfaceNotification(WindowHandle window, const std::string& interfaceClass,
                                                             uint32_t* error);
// Ends the notification; nothing is posted for it afterwards. False for a null handle.
bool unregisterDeviceNotification(DeviceNotificationHandle handle);

}  // namespace platform
