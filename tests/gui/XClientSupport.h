#pragma once

// The X server as other programs on the desktop meet it: a window manager that asks a window
// to close, a program whose window has the focus, a program that holds a key. Each is a
// connection of its own, as those programs are.

#include "support/ProcessRunner.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <wx/window.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace guitest {

// The X window of a shown top-level window of this process (0 when it has none yet). The
// toolkit's own calls are looked up at run time: its headers are not installed here.
inline unsigned long xWindowOf(wxWindow* window)
{
    using GetWindow = void* (*)(void*);
    using GetXid = unsigned long (*)(void*);
    auto getWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    auto getXid = reinterpret_cast<GetXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    if (getWindow == nullptr || getXid == nullptr || window == nullptr) return 0;
    void* gdkWindow = getWindow(window->GetHandle());
    return gdkWindow != nullptr ? getXid(gdkWindow) : 0;
}

// Presses keys (combinations such as "ctrl+6", separated by spaces) through the server's
// test extension, as a user at the keyboard does.
inline bool pressKeys(const std::string& keys)
{
    std::vector<std::string> args{"key"};
    std::istringstream words(keys);
    for (std::string word; words >> word;) args.push_back(word);
    return qotest::runProcess("/usr/bin/xdotool", args).exitCode == 0;
}

class OtherXClient {
public:
    OtherXClient() : display_(XOpenDisplay(nullptr)) {}
    ~OtherXClient()
    {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    OtherXClient(const OtherXClient&) = delete;
    OtherXClient& operator=(const OtherXClient&) = delete;

    bool connected() const { return display_ != nullptr; }

    // What a window manager sends when the user clicks a window's close box.
    void requestClose(unsigned long window)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
    }

    // Gives the keyboard focus to a window, as a window manager does for the window the user
    // clicked; true when the server then names it as the focus. Other tests share the display
    // and may take the focus in between: it is given again until it stays, for a while.
    bool focus(unsigned long window)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
            XSync(display_, False);
            Window focused = 0;
            int revert = 0;
            XGetInputFocus(display_, &focused, &revert);
            if (focused == window) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Shows a window of this client and gives it the keyboard focus.
    bool focusOwnWindow()
    {
        const Window root = DefaultRootWindow(display_);
        const Window window = XCreateSimpleWindow(display_, root, 700, 700, 120, 80, 0, 0, 0);
        XMapRaised(display_, window);
        XSync(display_, False);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        XWindowAttributes attributes{};
        while (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state != IsViewable &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return focus(window);
    }

    // Grabs a combination on the root window, as another program's hot key does. False when
    // the server refused.
    bool grabKey(KeySym sym, unsigned modifiers)
    {
        refused() = false;
        XErrorHandler previous = XSetErrorHandler(&OtherXClient::onError);
        XGrabKey(display_, XKeysymToKeycode(display_, sym), modifiers, DefaultRootWindow(display_), True,
                 GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !refused();
    }

private:
    static bool& refused()
    {
        static bool flag = false;
        return flag;
    }
    static int onError(Display*, XErrorEvent*)
    {
        refused() = true;
        return 0;
    }

    Display* display_;
};

}  // namespace guitest
