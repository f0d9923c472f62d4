#pragma once

#include <cstdint>

#include "platform/kernel/KString.h"
#include "platform/kernel/NtStatus.h"

// Kernel routines a driver finds by name at run time, as it would on a system where a routine
// may be missing.
namespace kernel {

// A counted UTF-16 string as kernel routines return it: lengths in bytes, no NUL required.
struct CountedString {
    uint16_t length = 0;
    uint16_t maximumLength = 0;
    char16_t* buffer = nullptr;
};

enum class ProcessInformationClass : uint32_t {
    ImageFileName = 27,
};

// The handle that names the calling thread's current process.
inline void* const kCurrentProcessHandle = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// "ZwQueryInformationProcess": for ImageFileName, writes a CountedString followed by its text
// into `buffer` (the image path of the current process, see currentProcess()). Returns
// kStatusInfoLengthMismatch (with *returnLength the size needed) when the buffer is too
// small, kStatusInvalidParameter for another process handle or class, and
// kStatusUnsuccessful when the thread has no current process.
using QueryInformationProcessRoutine = NtStatus (*)(void* process, ProcessInformationClass infoClass,
                                                    void* buffer, uint32_t bufferLength, uint32_t* returnLength);

constexpr NtStatus kStatusInfoLengthMismatch = 0xC0000004;

// The address of the routine called `name`, or null when the kernel has none by that name.
void* systemRoutineAddress(const KString& name);

}  // namespace kernel
