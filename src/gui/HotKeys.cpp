/*
 * Turns the stored hot-key text into entries and back, registers the entries with the desktop, and
 * runs the dialog that edits them for one device. For registration, registerAll parses the text
 * and asks a Port for each key; GrabPort delivers presses as key events, whose modifiersOf bits
 * and key code find can match against the accepted keys. The dialog parses the same text in its
 * constructor and keeps all groups in entries_, which only apply changes. On OK the whole text is
 * formatted and stored again, then EVT_HOTKEYS_CHANGED is posted.
 */
#include "gui/HotKeys.h"

#include "core/Application.h"
#include "core/ConfigKeys.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/DialogSupport.h"
#include "gui/ListDialogSupport.h"
#include "platform/win32/HotKeyGrabs.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/log.h>
#include <wx/window.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>

namespace hotkeys {

namespace {

struct ModifierName {
    int bit;
    const char* name;
};
// In the order the texts name them.
const ModifierName kModifierNames[] = {{Shift, "SHIFT"}, {Ctrl, "CTRL"}, {Alt, "ALT"}, {Win, "WIN"}};

// Registration on the display's key grabs. A grabbed key arrives on the grabs' own
// connection, which the event loop watches; each press goes to the handler as the key event
// of a hot key.
class GrabPort : public Port, public wxEventLoopSourceHandler {
public:
    GrabPort(wxWindow* window, std::function<void(wxKeyEvent&)> onPress) : window_(window), onPress_(std::move(onPress))
    {
        // Without a connection there is no descriptor to watch, so source_ stays null and no press
        // is ever delivered.
        if (grabs_.connected()) source_.reset(wxEventLoopBase::AddSourceForFD(grabs_.connectionFd(), this, wxEVENT_SOURCE_INPUT));
    }

    bool registerHotKey(int id, int modifiers, int keyCode) override { return grabs_.grab(id, modifiers, keyCode); }
    void unregisterHotKey(int id) override { grabs_.release(id); }

    void OnReadWaiting() override
    {
        // One wake-up can stand for several presses, so everything takePresses returns is handled
        // before going back to the event loop.
        for (const platform::HotKeyGrabs::Press& press : grabs_.takePresses()) {
            wxKeyEvent key(wxEVT_KEY_DOWN);
            key.m_keyCode = press.virtualKey;
            // These four flags are the ones modifiersOf reads, so the handler gets back the same
            // bits the key was pressed with and can compare them with a registered key.
            key.SetControlDown(press.modifiers & Ctrl);
            key.SetAltDown(press.modifiers & Alt);
            key.SetShiftDown(press.modifiers & Shift);
            key.SetMetaDown(press.modifiers & Win);
            key.SetId(press.id);
            key.SetEventObject(window_);
            // Calling an empty std::function throws, so a port made without a handler drops its
            // presses here.
            if (onPress_) onPress_(key);
        }
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    platform::HotKeyGrabs grabs_;
    wxWindow* window_;
    std::function<void(wxKeyEvent&)> onPress_;
    // Declared after grabs_ and therefore destroyed before it: the event loop stops watching the
    // descriptor while the grabs still exist.
    std::unique_ptr<wxEventLoopSource> source_;
};

}  // namespace

std::vector<Entry> parse(const wxString& text)
{
    const std::vector<wxString> tokens = splitCommaList(text);
    std::vector<Entry> entries;
    // Five tokens make one group. A short last group still counts: "U,ab,5" gives one entry with
    // address 5, modifiers 0 and key code 0, because token() answers an empty string past the end.
    for (size_t i = 0; i < tokens.size(); i += 5) {
        auto token = [&](size_t k) { return i + k < tokens.size() ? tokens[i + k] : wxString(); };
        Entry entry;
        entry.use = token(0) == "U";
        entry.serverSerial = token(1);
        entry.address = leadingNumber(token(2));
        // leadingNumber saturates at 4294967295, which would turn negative in an int; the cap
        // makes it 2147483647. The key code gets the same treatment.
        entry.modifiers = static_cast<int>(std::min<uint32_t>(leadingNumber(token(3)), INT32_MAX));
        entry.keyCode = static_cast<int>(std::min<uint32_t>(leadingNumber(token(4)), INT32_MAX));
        entries.push_back(entry);
    }
    return entries;
}

wxString format(const std::vector<Entry>& entries)
{
    wxString text;
    // The separator is empty only while text is, so no comma leads or trails. Ctrl with key code
    // 51 for address 5 on server "ab" becomes "U,ab,5,2,51", which parse reads back to the same
    // entry. That holds only for serials without a comma, which onOk checks beforehand.
    for (const Entry& entry : entries)
        text += wxString::Format("%s%s,%s,%u,%d,%d", text.empty() ? "" : ",", entry.use ? "U" : "S",
                                 entry.serverSerial, unsigned(entry.address), entry.modifiers, entry.keyCode);
    return text;
}

wxString keyText(int modifiers, int keyCode)
{
    wxString names;
    for (const ModifierName& modifier : kModifierNames) {
        if ((modifiers & modifier.bit) == 0) continue;
        if (!names.empty()) names += "+";
        names += modifier.name;
    }
    // The digit keys have the codes 48 to 57, so subtracting 48 gives the digit itself: modifiers
    // 2 and key code 51 read "CTRL+3". readKeyText must stay the exact inverse, since the dialog
    // keeps combinations only as list texts.
    return wxString::Format("%s+%u", names, unsigned(keyCode - 48));
}

void readKeyText(const wxString& text, int& modifiers, int& keyCode)
{
    modifiers = 0;
    // None of the names is contained in another, so a plain search finds each modifier at most
    // once and adding the bits equals combining them.
    for (const ModifierName& modifier : kModifierNames)
        if (text.Find(modifier.name) != wxNOT_FOUND) modifiers += modifier.bit;
    const int plus = text.Find('+', true);
    const wxString digits = plus == wxNOT_FOUND ? text : text.Mid(plus + 1);
    // The cap leaves room for the 48 added afterwards, so the sum cannot overflow an int. "CTRL+3"
    // gives 3 + 48 = 51.
    keyCode = static_cast<int>(std::min<uint32_t>(leadingNumber(digits), INT32_MAX - 48)) + 48;
}

std::unique_ptr<Port> makeWindowPort(wxWindow* window, std::function<void(wxKeyEvent&)> onPress)
{
    return std::make_unique<GrabPort>(window, std::move(onPress));
}

void releaseAll(Port& port, std::vector<Registered>& registered)
{
    for (const Registered& key : registered) port.unregisterHotKey(key.id);
    registered.clear();
}

void registerAll(Port& port, std::vector<Registered>& registered, const wxString& stored)
{
    // The ids start again at 0 below, so the old keys must be released before their ids are used
    // anew.
    releaseAll(port, registered);
    int id = 0;
    for (const Entry& entry : parse(stored)) {
        if (!port.registerHotKey(id, entry.modifiers, entry.keyCode)) {
            wxLogMessage("Failed to register Hot key for server %s address %u", entry.serverSerial,
                         unsigned(entry.address));
            // The id is not advanced, so the next group tries the same one. With three groups and
            // the second refused, the first and third get ids 0 and 1, and an id is always the
            // key's index in registered.
            continue;
        }
        registered.push_back({id, entry.use, entry.serverSerial, entry.address, entry.modifiers, entry.keyCode});
        ++id;
    }
}

const Registered* find(const std::vector<Registered>& registered, int modifiers, int keyCode)
{
    for (const Registered& key : registered)
        if (key.modifiers == modifiers && key.keyCode == keyCode) return &key;
    return nullptr;
}

int modifiersOf(const wxKeyEvent& event)
{
    return (event.ControlDown() ? Ctrl : 0) | (event.ShiftDown() ? Shift : 0) | (event.AltDown() ? Alt : 0) |
           (event.MetaDown() ? Win : 0);
}

}  // namespace hotkeys

HotKeysController::HotKeysController(wxWindow* parent, Application* app, const wxString& serverSerial,
                                     uint32_t address, const wxString& productName)
    : app_(app), serverSerial_(serverSerial), address_(address)
{
    dialog_ = wxXmlResource::Get()->LoadDialog(parent, "hotKeysDialog");
    // run() answers wxID_CANCEL when there is no dialog.
    if (dialog_ == nullptr) return;
    useChoice_ = XRCCTRL(*dialog_, "useChoice", wxChoice);
    stopUsingChoice_ = XRCCTRL(*dialog_, "stopUsingChoice", wxChoice);
    if (useChoice_ == nullptr || stopUsingChoice_ == nullptr) return;

    entries_ = hotkeys::parse(configValue(*app_, ConfigKeys::HotKeys));
    const wxString none = translate("HOTKEYS_NONE");
    auto appendToBoth = [this](const wxString& text) {
        useChoice_->Append(text);
        stopUsingChoice_->Append(text);
    };
    // Added before the combinations, because onChoice falls back to index 0 when it has to move a
    // selection.
    appendToBoth(none);
    // Looks at the groups of all devices, this one's included, so a combination in use anywhere is
    // not offered as new.
    auto taken = [this](int modifiers, int keyCode) {
        for (const HotKeyEntry& entry : entries_)
            if (entry.modifiers == modifiers && entry.keyCode == keyCode) return true;
        return false;
    };
    for (int modifiers : {int(hotkeys::Ctrl), int(hotkeys::Alt)})
        for (int n = 0; n <= 9; ++n)
            if (!taken(modifiers, 48 + n)) appendToBoth(hotkeys::keyText(modifiers, 48 + n));
    for (bool use : {true, false}) {
        wxChoice* list = use ? useChoice_ : stopUsingChoice_;
        const int found = findEntry(use);
        if (found < 0) {
            list->SetStringSelection(none);
            continue;
        }
        // The device's own key was left out above as taken. It returns only to the list it belongs
        // to: a stored use key CTRL+3 is offered by the use list and not by the other.
        const wxString text = hotkeys::keyText(entries_[found].modifiers, entries_[found].keyCode);
        if (list->FindString(text, true) == wxNOT_FOUND) list->Append(text);
        list->SetStringSelection(text);
    }

    dialog_->Bind(wxEVT_BUTTON, &HotKeysController::onOk, this, XRCID("okButton"));
    dialog_->Bind(wxEVT_BUTTON, &HotKeysController::onCancel, this, XRCID("cancelButton"));
    dialog_->Bind(wxEVT_CHOICE, &HotKeysController::onUseChoice, this, XRCID("useChoice"));
    dialog_->Bind(wxEVT_CHOICE, &HotKeysController::onStopUsingChoice, this, XRCID("stopUsingChoice"));
    dialog_->SetEscapeId(XRCID("cancelButton"));
    dialog_->SetTitle(translate("HOTKEYS_DIALOG_TITLE") + " (" + productName + ")");
    dialogs::fitToTexts(dialog_, wxSize(400, 300));
}

HotKeysController::~HotKeysController()
{
    if (dialog_ != nullptr) dialog_->Destroy();
}

int HotKeysController::run()
{
    if (dialog_ == nullptr) return wxID_CANCEL;
    dialog_->CentreOnParent(wxBOTH);
    return dialog_->ShowModal();
}

// Server serial, address and direction together identify a group. The index is valid only until
// entries_ changes, so apply looks it up afresh on each call.
int HotKeysController::findEntry(bool use) const
{
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].use == use && entries_[i].serverSerial == serverSerial_ && entries_[i].address == address_)
            return static_cast<int>(i);
    return -1;
}

void HotKeysController::onChoice(wxChoice* list, wxChoice* other, wxString& takenByList)
{
    // The earlier combination goes back first, so each list withholds at most one from the other.
    // Choosing CTRL+3 and then ALT+1 appends CTRL+3 to the end of the other list and removes ALT+1
    // from it.
    if (!takenByList.empty()) {
        if (other->FindString(takenByList, true) == wxNOT_FOUND) other->Append(takenByList);
        takenByList.clear();
    }
    const wxString text = list->GetStringSelection();
    if (text == translate("HOTKEYS_NONE")) return;
    const int index = other->FindString(text, true);
    if (index == wxNOT_FOUND) return;
    // Moved off the item before it is deleted, as deleting the selected item would leave the list
    // with no selection.
    if (other->GetSelection() == index) other->SetSelection(0);
    other->Delete(index);
    takenByList = text;
}

void HotKeysController::onUseChoice(wxCommandEvent&)
{
    if (useChoice_ != nullptr) onChoice(useChoice_, stopUsingChoice_, takenByUse_);
}

void HotKeysController::onStopUsingChoice(wxCommandEvent&)
{
    if (stopUsingChoice_ != nullptr) onChoice(stopUsingChoice_, useChoice_, takenByStopUsing_);
}

void HotKeysController::apply(const wxString& text, bool use)
{
    // A list left without a selection (its chosen item was taken by the other list) is no
    // choice; reading it as a combination would store a key without modifiers.
    if (text.empty()) return;
    const int found = findEntry(use);
    if (text == translate("HOTKEYS_NONE")) {
        if (found >= 0) entries_.erase(entries_.begin() + found);
        return;
    }
    int modifiers = 0, keyCode = 0;
    hotkeys::readKeyText(text, modifiers, keyCode);
    // Changed in place, so the group keeps its position in the stored text; only a new group goes
    // to the end.
    if (found >= 0) {
        entries_[found].modifiers = modifiers;
        entries_[found].keyCode = keyCode;
        return;
    }
    HotKeyEntry entry;
    entry.use = use;
    entry.serverSerial = serverSerial_;
    entry.address = address_;
    entry.modifiers = modifiers;
    entry.keyCode = keyCode;
    entries_.push_back(entry);
}

void HotKeysController::onOk(wxCommandEvent&)
{
    if (useChoice_ == nullptr || stopUsingChoice_ == nullptr) return;
    // The list has no escapes: the server's serial, which the server chose, would split into
    // groups of its own (keys grabbed for the whole desktop) and shift every group after it.
    if (serverSerial_.Contains(",")) {
        wxLogWarning("The hot keys for device %u on server %s cannot be saved: the server's serial holds a comma",
                     unsigned(address_), serverSerial_);
        endDialog(dialog_, wxID_OK);
        return;
    }
    apply(useChoice_->GetStringSelection(), true);
    apply(stopUsingChoice_->GetStringSelection(), false);
    app_->configWriteString(ConfigKeys::HotKeys.path, hotkeys::format(entries_));
    // Posted after the text is stored, so a handler that reads the configuration finds the new
    // keys.
    ThreadEventBus::post(EVT_HOTKEYS_CHANGED);
    endDialog(dialog_, wxID_OK);
}

void HotKeysController::onCancel(wxCommandEvent&)
{
    // entries_ is changed only on OK, so there is nothing to undo.
    endDialog(dialog_, wxID_CANCEL);
}
