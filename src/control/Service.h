#pragma once

#include <cstdint>

// The Windows service "qoclient": the service main that the dispatcher runs.
void serviceMain();

// The status handle the service main registered (0 outside the service), with which the
// last shutdown step reports the service stopped.
uintptr_t serviceStatusHandle();
