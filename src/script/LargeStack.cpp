/*
 * Maps a private region and moves the calling thread onto it with the ucontext calls for the
 * length of one function. run prepares a Switch in its own frame, publishes it through a
 * thread-local pointer and swaps contexts; entry picks it up on the new stack, calls the work and
 * returns through uc_link into run. Address sanitizer builds announce each switch.
 */
#include "script/LargeStack.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QO_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QO_ASAN_FIBERS 1
#endif
#endif

#ifdef QO_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// What entry needs: makecontext passes no pointers portably, and only one switch is under way
// per thread at a time.
struct Switch {
    const std::function<void()>* work = nullptr;
    ucontext_t caller;
    ucontext_t callee;
    const void* callerBottom = nullptr;
    std::size_t callerSize = 0;
};
thread_local Switch* currentSwitch = nullptr;

std::size_t pageSize()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? std::size_t(size) : 4096;
}

}  // namespace

LargeStack::LargeStack(std::size_t bytes)
{
    const std::size_t page = pageSize();
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192, and the guard page makes
    // the mapping 12288.
    bytes = (bytes + page - 1) / page * page;
    void* base = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
    // On either failure base_ stays null, which sends run to the caller's stack.
    if (base == MAP_FAILED) return;
    if (mprotect(base, page, PROT_NONE) != 0) {
        munmap(base, bytes + page);
        return;
    }
    base_ = base;
    bytes_ = bytes;
}

LargeStack::~LargeStack()
{
    if (base_ != nullptr) munmap(base_, bytes_ + pageSize());
}

void LargeStack::entry()
{
    Switch* s = currentSwitch;
#ifdef QO_ASAN_FIBERS
    // Keeps the bounds of the stack just left, needed to announce the switch back.
    __sanitizer_finish_switch_fiber(nullptr, &s->callerBottom, &s->callerSize);
#endif
    (*s->work)();
#ifdef QO_ASAN_FIBERS
    // The work's frames end here; the return through uc_link goes back to the caller.
    __sanitizer_start_switch_fiber(nullptr, s->callerBottom, s->callerSize);
#endif
}

void LargeStack::run(const std::function<void()>& work)
{
    // A second switch would start at the top of the same memory and overwrite frames still in use.
    if (base_ == nullptr || depth_ > 0) {
        ++depth_;
        work();
        --depth_;
        return;
    }
    Switch s;
    s.work = &work;
    if (getcontext(&s.callee) != 0) {
        work();
        return;
    }
    char* bottom = static_cast<char*>(base_) + pageSize();
    s.callee.uc_stack.ss_sp = bottom;
    s.callee.uc_stack.ss_size = bytes_;
    s.callee.uc_link = &s.caller;
    makecontext(&s.callee, &LargeStack::entry, 0);

    // Work may run another LargeStack on this thread, so the pointer is put back afterwards.
    Switch* outer = currentSwitch;
    currentSwitch = &s;
    ++depth_;
#ifdef QO_ASAN_FIBERS
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, bottom, bytes_);
#endif
    // Fills s.caller, where uc_link resumes once entry returns; s stays valid because this frame
    // is only suspended.
    swapcontext(&s.caller, &s.callee);
#ifdef QO_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
    --depth_;
    currentSwitch = outer;
}
