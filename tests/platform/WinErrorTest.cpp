#include "platform/win32/WinError.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

// What a user reads after "error %lu (%s)": a failure of the system names its cause, also
// where the system's error has no number of its own in the table.
TEST(WinError, EveryFailureOfTheSystemIsNamedByItsCause)
{
    struct Case {
        int err;
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, platform::kErrorFileNotFound, "The system cannot find the file specified."},
        {EACCES, platform::kErrorAccessDenied, "Access is denied."},
        {ENOSPC, platform::kErrorDiskFull, "There is not enough space on the disk."},
        {EDQUOT, platform::kErrorDiskFull, "There is not enough space on the disk."},
        {EADDRINUSE, 0x20000000u | EADDRINUSE, "Address already in use."},
        {EROFS, 0x20000000u | EROFS, "Read-only file system."},
        {EIO, 0x20000000u | EIO, "Input/output error."},
    };
    for (const Case& c : cases) {
        const uint32_t code = platform::winErrorFromErrno(c.err);
        EXPECT_EQ(code, c.code) << c.err;
        EXPECT_EQ(platform::winErrorText(code), c.text) << c.err;
    }
    EXPECT_EQ(platform::winErrorText(0x7fff0000u), "Unknown error 2147418112.");
    EXPECT_EQ(platform::winErrorText(0x20000000u | 0xfffffu), "Unknown error 537919487.");
}

}  // namespace
