#pragma once

#include <wx/string.h>
#include <cstdint>

namespace core {

// A delay setting in whole seconds: leading blanks, an optional sign, then digits; anything
// else reads as 0, and so does a negative number. A result of 0 gives fallbackForZero.
long delaySeconds(const wxString& text, long fallbackForZero);

// Starts a detached thread that sleeps the given seconds and then posts
// EVT_USE_DEVICE_REQUEST for the device. It is never joined or cancelled and touches nothing
// but its own copies and the bus, so it may outlive the core.
void postUseRequestAfter(uint32_t address, uint16_t connectionId, long seconds);

}  // namespace core
