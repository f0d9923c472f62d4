#pragma once

// The version that the pipe's "VERSION" command and its help text report: the version of
// the command language, which the service front end checks (it needs at least 3.9.7).
inline constexpr const char* kPipeVersionText = "5.4.9";
