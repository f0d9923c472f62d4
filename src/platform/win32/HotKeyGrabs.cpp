/*
 * Turns a stored hot key into X key grabs, and the key presses that arrive back into the caller's
 * ids. grab() goes from virtual key to key symbol to key code, asks the server for the combination
 * in each lock-key variant and records it in State only after a round trip has shown no error.
 * takePresses() strips the lock bits from incoming events and looks them up in those records.
 * release() and the destructor undo the same variants.
 */
#include "platform/win32/HotKeyGrabs.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>

namespace platform {

namespace {

// The key symbol of a virtual-key code, 0 for a code this layer does not know.
KeySym keySymOf(int virtualKey)
{
    // X symbols within each of these groups run in the same order as the codes, so an offset is
    // enough: 0x7B gives XK_F1 + 11, which is F12. Letters use the lower-case symbol, the one the
    // key has without Shift.
    if (virtualKey >= '0' && virtualKey <= '9') return XK_0 + (virtualKey - '0');
    if (virtualKey >= 'A' && virtualKey <= 'Z') return XK_a + (virtualKey - 'A');
    if (virtualKey >= 0x60 && virtualKey <= 0x69) return XK_KP_0 + (virtualKey - 0x60);
    if (virtualKey >= 0x70 && virtualKey <= 0x87) return XK_F1 + (virtualKey - 0x70);
    struct Named {
        int virtualKey;
        KeySym sym;
    };
    static const Named kNamed[] = {
        {0x08, XK_BackSpace}, {0x09, XK_Tab},   {0x0D, XK_Return},   {0x1B, XK_Escape}, {0x20, XK_space},
        {0x21, XK_Prior},     {0x22, XK_Next},  {0x23, XK_End},      {0x24, XK_Home},   {0x25, XK_Left},
        {0x26, XK_Up},        {0x27, XK_Right}, {0x28, XK_Down},     {0x2D, XK_Insert}, {0x2E, XK_Delete},
        {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add}, {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal},
        {0x6F, XK_KP_Divide},
    };
    for (const Named& named : kNamed)
        if (named.virtualKey == virtualKey) return named.sym;
    return 0;
}

// Bits outside the four modifiers are dropped. CTRL and ALT, 2 | 1, become ControlMask | Mod1Mask,
// 4 | 8 = 12.
unsigned xModifiersOf(int modifiers)
{
    return ((modifiers & HotKeyGrabs::kAlt) ? Mod1Mask : 0u) | ((modifiers & HotKeyGrabs::kCtrl) ? ControlMask : 0u) |
           ((modifiers & HotKeyGrabs::kShift) ? ShiftMask : 0u) | ((modifiers & HotKeyGrabs::kWin) ? Mod4Mask : 0u);
}

// The error handler of Xlib is one for the whole process (the toolkit has its own): it is
// swapped only around a grab and its round trip, and errors of other connections go on to
// the handler that was there.
std::mutex trapMutex;
Display* trapDisplay = nullptr;
bool trapRefused = false;
XErrorHandler previousHandler = nullptr;

// Xlib ignores the returned value; what matters is returning at all, since its default handler
// ends the process.
int trapErrors(Display* display, XErrorEvent* error)
{
    if (display == trapDisplay) {
        trapRefused = true;
        return 0;
    }
    return previousHandler != nullptr ? previousHandler(display, error) : 0;
}

}  // namespace

struct HotKeyGrabs::State {
    // keyCode and xModifiers are what events are matched on; the other fields go back to the
    // caller as they were given.
    struct Grab {
        int id;
        int modifiers;
        int virtualKey;
        KeyCode keyCode;
        unsigned xModifiers;
    };

    Display* display = nullptr;
    Window root = 0;
    // Stays 0 when no modifier carries Num Lock.
    unsigned numLockMask = 0;
    std::vector<Grab> grabs;

    // The lock-key states a press may arrive in.
    std::vector<unsigned> lockVariants() const
    {
        // A passive grab matches the modifier state exactly, so each lock combination needs its
        // own. With Num Lock on Mod2 (16) this gives 0, 2, 16 and 18.
        std::vector<unsigned> variants{0, LockMask};
        if (numLockMask != 0 && numLockMask != LockMask) {
            variants.push_back(numLockMask);
            variants.push_back(numLockMask | LockMask);
        }
        return variants;
    }

    void ungrab(const Grab& grab)
    {
        // This only queues requests; a later flush, sync or close sends them. Ungrabbing a variant
        // this client does not hold is no error.
        for (unsigned variant : lockVariants()) XUngrabKey(display, grab.keyCode, grab.xModifiers | variant, root);
    }
};

HotKeyGrabs::HotKeyGrabs() : state_(std::make_unique<State>())
{
    state_->display = XOpenDisplay(nullptr);
    if (state_->display == nullptr) return;
    state_->root = DefaultRootWindow(state_->display);
    // Num Lock sits on whichever modifier the keyboard map puts it on.
    const KeyCode numLock = XKeysymToKeycode(state_->display, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(state_->display)) {
        // The map is eight rows of max_keypermod key codes, and the row is the bit of the mask:
        // row 4 gives 1 << 4, Mod2Mask. Unused slots hold 0, so a missing Num Lock (key code 0)
        // must not be searched for.
        for (int modifier = 0; modifier < 8 && numLock != 0; ++modifier)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) state_->numLockMask = 1u << modifier;
        XFreeModifiermap(map);
    }
    // A held key repeats as presses only: the server's fake releases would read as presses too.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(state_->display, True, &supported);
}

HotKeyGrabs::~HotKeyGrabs()
{
    if (state_->display == nullptr) return;
    for (const State::Grab& grab : state_->grabs) state_->ungrab(grab);
    XCloseDisplay(state_->display);
}

bool HotKeyGrabs::connected() const
{
    return state_->display != nullptr;
}

int HotKeyGrabs::connectionFd() const
{
    return state_->display != nullptr ? ConnectionNumber(state_->display) : -1;
}

bool HotKeyGrabs::grab(int id, int modifiers, int virtualKey)
{
    if (state_->display == nullptr) return false;
    const KeySym sym = keySymOf(virtualKey);
    if (sym == 0) return false;
    const KeyCode keyCode = XKeysymToKeycode(state_->display, sym);
    if (keyCode == 0) return false;
    const unsigned xModifiers = xModifiersOf(modifiers);
    // The server lets a client replace its own grab without an error, so a combination held here
    // has to be caught before asking.
    for (const State::Grab& held : state_->grabs)
        if (held.id == id || (held.keyCode == keyCode && held.xModifiers == xModifiers)) return false;

    const State::Grab grab{id, modifiers, virtualKey, keyCode, xModifiers};
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(trapMutex);
        // Errors of earlier requests on this connection reach the old handler here and are not
        // taken for a refusal.
        XSync(state_->display, False);
        trapDisplay = state_->display;
        trapRefused = false;
        previousHandler = XSetErrorHandler(trapErrors);
        for (unsigned variant : state_->lockVariants())
            XGrabKey(state_->display, keyCode, xModifiers | variant, state_->root, True, GrabModeAsync, GrabModeAsync);
        // XGrabKey has no reply. This round trip makes sure that an error for any variant has been
        // handled before trapRefused is read.
        XSync(state_->display, False);
        refused = trapRefused;
        if (refused) {
            // Whatever variants were granted go again, so a refusal leaves nothing behind.
            state_->ungrab(grab);
            XSync(state_->display, False);
        }
        XSetErrorHandler(previousHandler);
        previousHandler = nullptr;
        trapDisplay = nullptr;
    }
    if (refused) return false;
    state_->grabs.push_back(grab);
    return true;
}

void HotKeyGrabs::release(int id)
{
    auto it = std::find_if(state_->grabs.begin(), state_->grabs.end(), [id](const State::Grab& g) { return g.id == id; });
    if (it == state_->grabs.end()) return;
    state_->ungrab(*it);
    // Without the flush the ungrab could wait in Xlib's buffer while the key stays taken.
    XFlush(state_->display);
    state_->grabs.erase(it);
}

std::vector<HotKeyGrabs::Press> HotKeyGrabs::takePresses()
{
    std::vector<Press> presses;
    if (state_->display == nullptr) return presses;
    const unsigned locks = LockMask | state_->numLockMask;
    const unsigned wanted = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
    // XPending does not block, and it also counts events Xlib has already read, for example during
    // the XSync calls in grab().
    while (XPending(state_->display) > 0) {
        XEvent event;
        XNextEvent(state_->display, &event);
        if (event.type != KeyPress) continue;
        // Mouse buttons and other modifiers drop out too. Ctrl+Alt with Num Lock on Mod2 arrives
        // as 4 | 8 | 16 = 28 and becomes 12, the value grab() stored.
        const unsigned state = event.xkey.state & ~locks & wanted;
        for (const State::Grab& grab : state_->grabs)
            if (grab.keyCode == event.xkey.keycode && grab.xModifiers == state) {
                presses.push_back({grab.id, grab.modifiers, grab.virtualKey});
                break;
            }
    }
    return presses;
}

}  // namespace platform
