#pragma once

#include <functional>
#include <string>

// Checks of the rules that driver code must keep (no blocking wait while a spin lock is held,
// a request completed once, ...). A broken rule is reported to the violation handler; the
// default handler prints the text and aborts, as a bug check would. Tests install their own
// handler to observe a violation without ending the process.
namespace kernel {

using ViolationHandler = std::function<void(const std::string& what)>;

// Installs a handler for every thread and returns the previous one. Passing an empty
// function restores the default (print and abort).
ViolationHandler setViolationHandler(ViolationHandler handler);

// Reports a broken rule.
void reportViolation(const std::string& what);

// True when the checks that cost time (the spin-lock wait check) are compiled in.
constexpr bool kDebugChecks =
#ifdef NDEBUG
    false;
#else
    true;
#endif

}  // namespace kernel
