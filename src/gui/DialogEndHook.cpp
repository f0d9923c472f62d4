#include "gui/DialogEndHook.h"

#include <wx/defs.h>

DialogEndHook::DialogEndHook(std::function<void()> onDialogEnded) : onDialogEnded_(std::move(onDialogEnded))
{
    Register();
}

DialogEndHook::~DialogEndHook() { Unregister(); }

int DialogEndHook::Enter(wxDialog*) { return wxID_NONE; }

void DialogEndHook::Exit(wxDialog*)
{
    if (onDialogEnded_) onDialogEnded_();
}
