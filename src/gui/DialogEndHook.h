#pragma once

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/weakref.h>

#include <functional>
#include <vector>

// Calls back each time a modal dialog or box of the program has closed, whoever opened it
// (a menu command, a key, a thread event, a server's administration script), while it
// lives, and keeps those that run (nested in each other on the main thread's stack).
class DialogEndHook : public wxModalDialogHook {
public:
    explicit DialogEndHook(std::function<void()> onDialogEnded);
    ~DialogEndHook() override;
    DialogEndHook(const DialogEndHook&) = delete;
    DialogEndHook& operator=(const DialogEndHook&) = delete;

    // How many modal dialogs and boxes run now.
    int running() const { return int(running_.size()); }
    // The one whose run is innermost (the only one the toolkit can end), or null.
    wxDialog* innermost() const { return running_.empty() ? nullptr : running_.back().get(); }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::function<void()> onDialogEnded_;
    std::vector<wxWeakRef<wxDialog>> running_;
};
