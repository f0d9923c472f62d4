#pragma once

// Written as C++14: the units that include the script engine include this header.

#include <cstddef>
#include <functional>

// A stack of its own, much larger than a thread's, on which the calling thread runs work and
// then carries on where it was. The script engine recurses through the native stack as a
// script nests and calls; on this stack a deep script fails in the engine long before the
// memory runs out, and a guard page below it turns an overflow into a clean fault instead of
// a write into whatever lies below. The work runs on the same thread, so it may call the
// toolkit and run nested event loops.
//
// The memory is reserved, not committed: only the pages the work touches cost anything.
// One owner, one thread: run is called from the thread that created the stack.
class LargeStack {
public:
    static const std::size_t kDefaultBytes = std::size_t(256) << 20;

    explicit LargeStack(std::size_t bytes = kDefaultBytes);
    ~LargeStack();
    LargeStack(const LargeStack&) = delete;
    LargeStack& operator=(const LargeStack&) = delete;

    // Runs work to its end on this stack, or directly when the caller already runs on it (a
    // nested evaluation). work must not let an exception out. When the stack could not be
    // reserved, work runs on the caller's stack.
    void run(const std::function<void()>& work);

    bool onStack() const { return depth_ > 0; }

private:
    static void entry();

    void* base_ = nullptr;  // the reservation, guard page first
    std::size_t bytes_ = 0;
    int depth_ = 0;
};
