#include "control/SyncClass.h"

void SyncClass::answer(const wxString& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    reply = text;
    done = true;
    condition.notify_all();
}
