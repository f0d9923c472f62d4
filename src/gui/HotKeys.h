#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class Application;
class wxChoice;
class wxDialog;
class wxWindow;

// System-wide hot keys that use or release one device of one server. They are stored as one
// configuration text of five-field groups "U|S,server serial,address,modifiers,key code"
// joined by commas; the modifiers are ALT 1, CTRL 2, SHIFT 4, WIN 8 and the key code is the
// virtual-key code (48 to 57 for the digits).

namespace hotkeys {

enum Modifier { Alt = 1, Ctrl = 2, Shift = 4, Win = 8 };

// One group of the stored text.
struct Entry {
    bool use = false;  // "U": use the device; anything else: stop using it
    wxString serverSerial;
    uint32_t address = 0;
    int modifiers = 0;
    int keyCode = 0;
};

// Every group of the stored text, in order, without validation: missing fields read as
// empty, numbers from their leading digits (0 when there are none).
std::vector<Entry> parse(const wxString& text);
// The stored text of the groups, in order.
wxString format(const std::vector<Entry>& entries);

// The text a list shows for a combination: "SHIFT+CTRL+3" and the like.
wxString keyText(int modifiers, int keyCode);
// A list's text read back into a combination.
void readKeyText(const wxString& text, int& modifiers, int& keyCode);

// The system's hot-key registration on one window. A refusal (the combination is taken, or
// there is no display to register on) is an ordinary result.
class Port {
public:
    virtual ~Port() = default;
    virtual bool registerHotKey(int id, int modifiers, int keyCode) = 0;
    virtual void unregisterHotKey(int id) = 0;
};

// Registration on the desktop for a window: the keys work whichever window has the focus. A
// press of a registered key reaches onPress, on the GUI thread, as a key event with the
// key's virtual-key code and modifiers and the hot key's id, from the window.
std::unique_ptr<Port> makeWindowPort(wxWindow* window, std::function<void(wxKeyEvent&)> onPress);

// A hot key that the system accepted.
struct Registered {
    int id = 0;
    bool use = false;
    wxString serverSerial;
    uint32_t address = 0;
    int modifiers = 0;
    int keyCode = 0;
};

// Releases every key of registered, then registers the stored groups with ids 0, 1, ... (a
// refused group takes no id and is logged) and keeps the accepted ones there.
void registerAll(Port& port, std::vector<Registered>& registered, const wxString& stored);
// Releases every key of registered and empties it.
void releaseAll(Port& port, std::vector<Registered>& registered);
// The first accepted key with these modifiers and key code, or nullptr.
const Registered* find(const std::vector<Registered>& registered, int modifiers, int keyCode);
// The modifier bits of a key event.
int modifiersOf(const wxKeyEvent& event);

}  // namespace hotkeys

// The dialog that gives one device its use and stop-using hot keys. Groups of other devices
// pass through unchanged and in order.
class HotKeysController : public wxEvtHandler {
public:
    using HotKeyEntry = hotkeys::Entry;

    HotKeysController(wxWindow* parent, Application* app, const wxString& serverSerial, uint32_t address,
                      const wxString& productName);
    ~HotKeysController() override;

    // Shows the dialog modally; returns when it is closed.
    int run();

    void onOk(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onUseChoice(wxCommandEvent& event);
    void onStopUsingChoice(wxCommandEvent& event);

    wxDialog* dialog() const { return dialog_; }
    wxChoice* useChoice() const { return useChoice_; }
    wxChoice* stopUsingChoice() const { return stopUsingChoice_; }

private:
    // Moves a combination chosen in one list out of the other, and gives back what it took
    // there the last time.
    void onChoice(wxChoice* list, wxChoice* other, wxString& takenByList);
    int findEntry(bool use) const;
    void apply(const wxString& text, bool use);

    wxDialog* dialog_ = nullptr;
    Application* app_;
    wxChoice* useChoice_ = nullptr;
    wxChoice* stopUsingChoice_ = nullptr;
    wxString takenByUse_;
    wxString takenByStopUsing_;
    wxString serverSerial_;
    uint32_t address_;
    std::vector<HotKeyEntry> entries_;
};
