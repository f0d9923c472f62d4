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
// As the service kSerialService, see below. Its kernel log lines: "testdriver: create pid=N image=PATH", "testdriver: cleanup pid=N",
// "testdriver: cancel", "testdriver: unloaded".
namespace testdriver {

constexpr const char* kInterfaceClassText = "{5f0c1a22-8e4b-4c1d-9a7e-3b2d6c8f1e04}";
constexpr const char* kHardwareId = "ROOT\\QOTESTDRIVER";

// Loaded as the service kSerialService, each device also has a raw child kSerialChildId at
// address kSerialChildAddress of its bus: a COM port, kSerialPortName in its hardware key.
constexpr const char* kSerialService = "testserial";
constexpr const char* kSerialChildId = "QOTEST\\COMPORT";
constexpr uint32_t kSerialChildAddress = 0x10003;
constexpr const char* kSerialPortName = "COM9";
// Loaded as the service kSerialBusService, each device has a raw child kSerialBusChildId (at
// address 2), which a test binds to kSerialService: a COM port one level further down.
constexpr const char* kSerialBusService = "testserialbus";
constexpr const char* kSerialBusChildId = "QOTEST\\SERIALBUS";

constexpr uint32_t kIoctlEcho = kernel::ioControlCode(0x8000, 0x801, kernel::TransferMethod::Buffered);
constexpr uint32_t kIoctlPark = kernel::ioControlCode(0x8000, 0x802, kernel::TransferMethod::OutDirect);
constexpr uint32_t kIoctlFail = kernel::ioControlCode(0x8000, 0x803, kernel::TransferMethod::Buffered);

}  // namespace testdriver
