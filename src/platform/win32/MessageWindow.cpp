/*
 * Keeps one process-wide set of window classes, windows, queued messages and timers, and moves
 * messages from posting threads to window procedures. Posters append to the queue and wake
 * getWindowMessage; the loop then passes the message to dispatchWindowMessage, which calls the
 * procedure. A class must be registered before a window of it is created, and timers and device
 * notifications need a live window. One mutex guards the shared state and is released before a
 * procedure is called, because procedures may call back into these functions.
 */
#include "platform/win32/MessageWindow.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/win32/DeviceInterfaceWatcher.h"
#include "platform/win32/WinError.h"

namespace platform {

struct Window {
    WindowProcedure procedure = nullptr;
    std::string title;
};

namespace {

using namespace std::chrono_literals;

// A thread that runs until stopped; stopping wakes its wait at once.
class StoppableThread {
public:
    // The body must return once sleepFor gives false, or the join in the destructor would wait for
    // ever.
    template <typename Body>
    explicit StoppableThread(Body body) : thread_([this, body] { body(*this); })
    {
    }
    ~StoppableThread()
    {
        {
            // The flag is set under the mutex so that a sleeper cannot test it, miss the change
            // and then block past the notify.
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Waits `duration`; false when stopped meanwhile.
    bool sleepFor(std::chrono::milliseconds duration)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for gives the value of stopped_, so a full wait without a stop becomes true. After
        // a stop the answer is false at once.
        return !wake_.wait_for(lock, duration, [this] { return stopped_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

struct WindowSystem {
    std::mutex mutex;
    std::condition_variable posted;
    std::map<std::string, WindowProcedure> classes;
    std::set<WindowHandle> windows;
    std::deque<WindowMessage> queue;
    std::map<std::pair<WindowHandle, uintptr_t>, std::unique_ptr<StoppableThread>> timers;
};

WindowSystem& windowSystem()
{
    static WindowSystem* instance = new WindowSystem;  // threads may post until the process ends
    return *instance;
}

bool post(const WindowMessage& message)
{
    WindowSystem& ws = windowSystem();
    {
        std::lock_guard<std::mutex> lock(ws.mutex);
        // The check and the push share one lock, so no message can enter the queue after
        // destroyWindow has removed the window and cleared its messages. A null window passes: the
        // quit message belongs to none.
        if (message.window && !ws.windows.count(message.window)) return false;
        ws.queue.push_back(message);
    }
    ws.posted.notify_one();
    return true;
}

}  // namespace

struct DeviceNotificationRegistration {
    std::unique_ptr<DeviceInterfaceWatcher> watcher;
};

uint32_t registerWindowClass(const std::string& className, WindowProcedure procedure)
{
    if (className.empty() || !procedure) return kErrorInvalidParameter;
    WindowSystem& ws = windowSystem();
    std::lock_guard<std::mutex> lock(ws.mutex);
    return ws.classes.emplace(className, procedure).second ? uint32_t{0} : uint32_t{kErrorClassAlreadyExists};
}

WindowHandle createWindow(const std::string& className, const std::string& title, uint32_t* error)
{
    WindowSystem& ws = windowSystem();
    auto window = std::make_unique<Window>();
    {
        std::lock_guard<std::mutex> lock(ws.mutex);
        auto found = ws.classes.find(className);
        if (found == ws.classes.end()) {
            *error = kErrorCannotFindWndClass;
            return nullptr;
        }
        window->procedure = found->second;
        window->title = title;
        // Entered before kWmCreate is sent, so that the procedure can already post to the window
        // or set timers on it.
        ws.windows.insert(window.get());
    }
    WindowHandle handle = window.release();
    if (handle->procedure(handle, kWmCreate, 0, 0) == -1) {
        destroyWindow(handle);
        *error = kErrorInvalidWindowHandle;
        return nullptr;
    }
    return handle;
}

bool destroyWindow(WindowHandle window)
{
    WindowSystem& ws = windowSystem();
    {
        std::lock_guard<std::mutex> lock(ws.mutex);
        if (!ws.windows.count(window)) return false;
    }
    // The window is still registered here, so its procedure can use it a last time; what it posts
    // to itself is dropped below.
    window->procedure(window, kWmDestroy, 0, 0);
    std::vector<std::unique_ptr<StoppableThread>> timers;
    {
        std::lock_guard<std::mutex> lock(ws.mutex);
        // Once the window is out of the set, post and setWindowTimer refuse it, so nothing new can
        // follow the clearing of its messages and timers.
        ws.windows.erase(window);
        for (auto it = ws.queue.begin(); it != ws.queue.end();) {
            it = it->window == window ? ws.queue.erase(it) : it + 1;
        }
        for (auto it = ws.timers.begin(); it != ws.timers.end();) {
            if (it->first.first != window) {
                ++it;
                continue;
            }
            timers.push_back(std::move(it->second));
            it = ws.timers.erase(it);
        }
    }
    timers.clear();  // joined outside the lock: a timer may be posting
    delete window;
    return true;
}

bool postWindowMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (!window) return false;
    return post({window, message, wParam, lParam});
}

void postQuitMessage(int exitCode)
{
    post({nullptr, kWmQuit, static_cast<uintptr_t>(exitCode), 0});
}

int getWindowMessage(WindowMessage* message)
{
    if (!message) return -1;
    WindowSystem& ws = windowSystem();
    std::unique_lock<std::mutex> lock(ws.mutex);
    ws.posted.wait(lock, [&] { return !ws.queue.empty(); });
    *message = ws.queue.front();
    ws.queue.pop_front();
    return message->message == kWmQuit ? 0 : 1;
}

intptr_t dispatchWindowMessage(const WindowMessage& message)
{
    WindowSystem& ws = windowSystem();
    {
        std::lock_guard<std::mutex> lock(ws.mutex);
        // A message already taken from the queue may outlive its window. The set is searched by
        // pointer value, so the handle is not dereferenced before it is found.
        if (!message.window || !ws.windows.count(message.window)) return 0;
    }
    return message.window->procedure(message.window, message.message, message.wParam, message.lParam);
}

intptr_t defaultWindowProcedure(WindowHandle window, uint32_t message, uintptr_t, intptr_t)
{
    if (message == kWmClose) destroyWindow(window);
    return 0;
}

bool setWindowTimer(WindowHandle window, uintptr_t id, uint32_t milliseconds)
{
    WindowSystem& ws = windowSystem();
    std::unique_ptr<StoppableThread> replaced;
    std::lock_guard<std::mutex> lock(ws.mutex);
    if (!ws.windows.count(window)) return false;
    auto timer = std::make_unique<StoppableThread>([window, id, milliseconds](StoppableThread& self) {
        while (self.sleepFor(std::chrono::milliseconds(milliseconds))) post({window, kWmTimer, id, 0});
    });
    // A new id gets an empty slot, with nothing to replace. A running timer gives way to one whose
    // period starts afresh: set again 60 ms into a 100 ms period, it next fires about 160 ms after
    // the old start.
    std::unique_ptr<StoppableThread>& slot = ws.timers[{window, id}];
    replaced = std::move(slot);
    slot = std::move(timer);
    // `replaced` is joined after the lock is released (declared before it).
    return true;
}

DeviceNotificationHandle registerDeviceInterfaceNotification(WindowHandle window, const std::string& interfaceClass,
                                                             uint32_t* error)
{
    WindowSystem& ws = windowSystem();
    {
        std::lock_guard<std::mutex> lock(ws.mutex);
        if (!ws.windows.count(window)) {
            *error = kErrorInvalidWindowHandle;
            return nullptr;
        }
    }
    auto registration = std::make_unique<DeviceNotificationRegistration>();
    // The callback holds only the handle, which post looks up before queueing. destroyWindow does
    // not end the registration: the caller still has to do that with unregisterDeviceNotification.
    registration->watcher = DeviceInterfaceWatcher::start(
        interfaceClass, DeviceInterfaceWatcher::Present::Reported,
        [window](const std::string&) { post({window, kWmDeviceChange, kDbtDeviceArrival, 0}); }, error);
    if (!registration->watcher) return nullptr;
    return registration.release();
}

bool unregisterDeviceNotification(DeviceNotificationHandle handle)
{
    if (!handle) return false;
    delete handle;
    return true;
}

}  // namespace platform
