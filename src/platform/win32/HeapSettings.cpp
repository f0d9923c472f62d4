#include "platform/win32/HeapSettings.h"

#include <malloc.h>

namespace platform {

void keepTransferBuffersInHeap()
{
    // The largest threshold the allocator takes; only the rare message beyond it (up to 50 MiB)
    // comes from the operating system.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace platform
