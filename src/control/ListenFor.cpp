/*
 * Sets done under the lock before notifying, so a waiter that tests it misses no wake-up.
 */
#include "control/ListenFor.h"

void ListenFor::wake()
{
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    condition.notify_all();
}
