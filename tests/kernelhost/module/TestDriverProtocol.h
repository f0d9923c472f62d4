#pragma once

#include <cstdint>

#include "platform/kernel/IoControlCodes.h"

// What the test driver module (testdriver.sys) offers its callers.
//
// Its functional device registers kTestDriverInterface. I/O controls:
//   kIoctlEcho  (buffered)   output = input; when the output is shorter than the input, completes
//                            with STATUS_BUFFER_TOO_SMALL and Information = the input's length
//   kIoctlPark  (out direct) waits in a manual queue until cancelled (or the handle closes)
//   kIoctlFail  (buffered)   input u32 status: completes with that status and Information 7
// Its kernel log lines: "testdriver: create pid=N image=PATH", "testdriver: cleanup pid=N",
// "testdriver: cancel", "testdriver: unloaded".
namespace testdriver {

constexpr const char* kInterfaceClassText = "{5f0c1a22-8e4b-4c1d-9a7e-3b2d6c8f1e04}";
constexpr const char* kHardwareId = "ROOT\\QOTESTDRIVER";

constexpr uint32_t kIoctlEcho = kernel::ioControlCode(0x8000, 0x801, kernel::TransferMethod::Buffered);
constexpr uint32_t kIoctlPark = kernel::ioControlCode(0x8000, 0x802, kernel::TransferMethod::OutDirect);
constexpr uint32_t kIoctlFail = kernel::ioControlCode(0x8000, 0x803, kernel::TransferMethod::Buffered);

}  // namespace testdriver
