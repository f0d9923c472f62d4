// Frames a local process sends to kernelhost. Decoding must never crash, read past the frame
// or accept what the host could not act on safely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win32/KernelHostProtocol.h"

using namespace platform::kernelhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string frame(reinterpret_cast<const char*>(data), size);
    ClientFrame decoded = decodeClientFrame(frame);
    if (auto* control = std::get_if<IoControlFrame>(&decoded)) {
        if (control->outputLength > kMaxFrameBytes / 2 || control->input.size() > size) std::abort();
    } else if (auto* command = std::get_if<CommandFrame>(&decoded)) {
        if (command->arguments.size() > kMaxCommandArguments) std::abort();
    } else if (auto* open = std::get_if<OpenFrame>(&decoded)) {
        if (open->path.size() + 5 != size) std::abort();  // kind, length, path: nothing left over
    }
    return 0;
}
