#pragma once

#include <chrono>
#include <functional>

// Runs the application object's own event loop (the framework's console loop) on the
// calling thread until done() holds, checked after each turn, or until the deadline.
// True when done() held.
bool runEventLoopUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// Runs the loop until every event queued so far has been handled.
void drainEventLoop();

// Frees the loop once nothing can post any more (the test program's end).
void releaseEventLoop();
