#include "control/SyncClass.h"

void SyncClass::answer(const wxString& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;  // answered already (the server's stop answers what it finds unanswered)
    reply = text;
    done = true;
    condition.notify_all();
}
