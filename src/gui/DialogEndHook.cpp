/*
 * Keeps a stack of modal dialogs, pushed on entry and dropped on exit before the callback, which
 * thus reads an updated running().
 */
#include "gui/DialogEndHook.h"

#include <wx/defs.h>

#include <algorithm>
#include <iterator>

DialogEndHook::DialogEndHook(std::function<void()> onDialogEnded) : onDialogEnded_(std::move(onDialogEnded))
{
    Register();
}

DialogEndHook::~DialogEndHook() { Unregister(); }

int DialogEndHook::Enter(wxDialog* dialog)
{
    running_.push_back(dialog);
    // Any other value would become ShowModal's result without the dialog being shown.
    return wxID_NONE;
}

void DialogEndHook::Exit(wxDialog* dialog)
{
    for (auto it = running_.rbegin(); it != running_.rend(); ++it)
        if (it->get() == dialog) {
            // A reverse iterator's base() lies one element further on, hence the next().
            running_.erase(std::next(it).base());
            break;
        }
    // (One that another hook kept from running and that was then destroyed leaves nothing.)
    running_.erase(std::remove(running_.begin(), running_.end(), nullptr), running_.end());
    if (onDialogEnded_) onDialogEnded_();
}
