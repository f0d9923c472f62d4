#include "control/IPCClient.h"

#include "core/ProcessEntry.h"
#include "core/Utf8Text.h"
#include "platform/win32/Pipe.h"
#include "platform/win32/WinError.h"

namespace {

// Replies are read whole however long they are (a client-state document of many servers
// is large); the limit only keeps a broken peer from exhausting memory.
constexpr size_t kReplyLimit = 256u * 1024 * 1024;

wxString callFailure(const char* call, uint32_t error)
{
    return wxString::Format("ERROR: IPC client %s failed, error %lu (%s)", call, static_cast<unsigned long>(error),
                            wxString::FromUTF8(platform::winErrorText(error)));
}

}  // namespace

bool sendIPCCommand(const wxString& command, wxString& reply, wxString& error)
{
    uint32_t code = 0;
    auto pipe = platform::connectPipe(core::processState().pipeName, &code);
    if (!pipe) {
        if (code == platform::kErrorFileNotFound)
            error = "ERROR: An existing client is not running. Start the client first so it can be connected to";
        else if (code == platform::kErrorPipeBusy)
            error = "ERROR: IPC client WaitNamedPipe, error timeout";
        else
            error = callFailure("CreateFile", code);
        return false;
    }
    if (!pipe->writeMessage(Utf8Text::encode(command), &code)) {
        error = callFailure("WriteFile", code);
        return false;
    }
    std::string text;
    platform::PipeReadStatus status = pipe->readMessage(text, kReplyLimit, &code);
    if (status != platform::PipeReadStatus::Ok) {
        error = callFailure("ReadFile", code);
        return false;
    }
    // The reply ends at its first zero byte, as a text read into a zero-filled buffer does.
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    reply = Utf8Text::decode(text);
    return true;
}
