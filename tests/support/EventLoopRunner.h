#pragma once

#include <chrono>
#include <functional>

// Runs the application object's own event loop (the framework's console loop) on the
// calling thread until done() holds, checked after each turn, or until the deadline (made
// longer by the test patience factor). True when done() held.
bool runEventLoopUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// Runs the loop for the given span as it is (not stretched), or until stop() holds: for
// tests that let time pass to see what does, or does not, happen in it. True when stop() held.
bool runEventLoopFor(std::chrono::milliseconds span, const std::function<bool()>& stop = {});

// Runs the loop until every event queued so far has been handled.
void drainEventLoop();

// Frees the loop once nothing can post any more (the test program's end).
void releaseEventLoop();
