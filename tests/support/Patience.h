#pragma once

// How much longer than its written bound a test waits for something to happen. A bound is
// written for a plain build on a busy machine; a build with a sanitizer runs several times
// slower, and QO_TEST_PATIENCE (a whole number, at least 1) stretches every bound once more
// for a machine busier still. Only waits for something that must come are stretched: a test
// that lets time pass to see that nothing happens keeps its written span.

#include <chrono>
#include <cstdlib>

namespace qotest {

inline int sanitizerSlowness()
{
#if defined(__SANITIZE_THREAD__)
    return 6;
#elif defined(__SANITIZE_ADDRESS__)
    return 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 6;
#elif __has_feature(address_sanitizer)
    return 4;
#else
    return 1;
#endif
#else
    return 1;
#endif
}

inline int patienceFactor()
{
    static const int factor = [] {
        const char* text = std::getenv("QO_TEST_PATIENCE");
        const long extra = text ? std::strtol(text, nullptr, 10) : 1;
        return sanitizerSlowness() * static_cast<int>(extra >= 1 && extra <= 100 ? extra : 1);
    }();
    return factor;
}

// A bound for a wait on something that must come.
template <class Rep, class Period>
std::chrono::milliseconds patient(std::chrono::duration<Rep, Period> bound)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * patienceFactor();
}
inline int patientMs(int boundMs) { return boundMs * patienceFactor(); }

}  // namespace qotest
