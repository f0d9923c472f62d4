#include "gui/DialogEndHook.h"

#include <wx/defs.h>

DialogEndHook::DialogEndHook(std::function<void()> onDialogEnded) : onDialogEnded_(std::move(onDialogEnded))
{
    Register();
}

DialogEndHook::~DialogEndHook() { Unregister(); }

int DialogEndHook::Enter(wxDialog*)
{
    ++running_;
    return wxID_NONE;
}

void DialogEndHook::Exit(wxDialog*)
{
    if (running_ > 0) --running_;
    if (onDialogEnded_) onDialogEnded_();
}
