#pragma once

#include "core/Version.h"

// The version that the pipe's "VERSION" command and its help text report: the program's
// own version (the service front end checks it: it needs at least 3.9.7).
inline constexpr const char* kPipeVersionText = core::kVersionText;
