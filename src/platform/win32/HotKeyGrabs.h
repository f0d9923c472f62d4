#pragma once

#include <memory>
#include <vector>

namespace platform {

// System-wide hot keys on the X display. Each accepted combination is a passive grab of
// the key on the root window, in every lock-key variant (Caps Lock, Num Lock, both), so the
// key works whichever window has the focus and whatever the lock keys show. The grabs live on
// a display connection of their own; a grab that the server refuses (another client holds
// the combination) is a refusal, as a taken hot key is.
//
// Combinations are given as the stored form has them: the modifier bits ALT 1, CTRL 2,
// SHIFT 4, WIN 8 and a virtual-key code (digits 48 to 57, letters 65 to 90, F1 to F24 112
// to 135, the number pad 96 to 105, and the common named keys).
//
// One thread uses an object at a time.
class HotKeyGrabs {
public:
    enum Modifier { kAlt = 1, kCtrl = 2, kShift = 4, kWin = 8 };

    struct Press {
        int id = 0;
        int modifiers = 0;
        int virtualKey = 0;
    };

    // Connects to the display that $DISPLAY names; without one, every grab is refused.
    HotKeyGrabs();
    // Releases every grab and closes the connection.
    ~HotKeyGrabs();
    HotKeyGrabs(const HotKeyGrabs&) = delete;
    HotKeyGrabs& operator=(const HotKeyGrabs&) = delete;

    bool connected() const;
    // The connection's descriptor, readable when presses may be waiting; -1 without a display.
    int connectionFd() const;

    // Grabs the combination under id. False when there is no display, the key is not on this
    // keyboard or not one this layer knows, id or the combination is already taken here, or
    // the server refuses the grab; nothing stays grabbed then.
    bool grab(int id, int modifiers, int virtualKey);
    // Releases the grabs of id (nothing when id holds none).
    void release(int id);

    // The presses of grabbed combinations that have arrived, oldest first, without waiting.
    // Key releases and other events are dropped.
    std::vector<Press> takePresses();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
