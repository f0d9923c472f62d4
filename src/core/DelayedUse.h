#pragma once

#include <wx/string.h>
#include <cstdint>
#include <functional>

namespace core {

// A delay setting in whole seconds: leading blanks, an optional sign, then digits; anything
// else reads as 0, and so does a negative number. A result of 0 gives fallbackForZero.
long delaySeconds(const wxString& text, long fallbackForZero);

// The core's detached threads (delayed uses, retries, the power cycle) are never joined. Each
// belongs to the run of the core that started it: when it wakes, it posts only while that
// run lasts, and the core's end waits for a post in progress, so a late thread never touches
// a core or an application object that has gone.
uint64_t beginCoreRun();
void endCoreRun(uint64_t run);
// Starts a detached thread that sleeps the given seconds and then calls post, unless the run
// of the core current now has ended meanwhile.
void postLater(long seconds, std::function<void()> post);

// postLater with EVT_USE_DEVICE_REQUEST for the device.
void postUseRequestAfter(uint32_t address, uint16_t connectionId, long seconds);

}  // namespace core
