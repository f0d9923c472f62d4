#include "control/WindowsIPCServer.h"

#include "control/ListenFor.h"
#include "control/SyncClass.h"
#include "core/IPCRequestPayload.h"
#include "core/ProcessEntry.h"
#include "core/ThreadEventBus.h"
#include "core/Utf8Text.h"
#include "platform/win32/Pipe.h"
#include "platform/win32/WinError.h"

#include <wx/app.h>
#include <wx/log.h>
#include <algorithm>
#include <chrono>
#include <system_error>

namespace {

// The longest request taken; a longer one is refused whole.
constexpr size_t kRequestLimit = 4095;
// How long a request waits for the event it registered for.
constexpr auto kListenTimeout = std::chrono::milliseconds(3000);
// How long a stop lets decided replies reach their clients.
constexpr auto kReplyGrace = std::chrono::milliseconds(2000);

// Counts one exchange from its request to its written reply.
class ExchangeGuard {
public:
    explicit ExchangeGuard(IPCServer::Shared& shared) : shared_(shared)
    {
        std::lock_guard<std::mutex> lock(shared_.listMutex);
        ++shared_.exchanges;
    }
    ~ExchangeGuard()
    {
        std::lock_guard<std::mutex> lock(shared_.listMutex);
        if (--shared_.exchanges == 0) shared_.exchangesDone.notify_all();
    }

private:
    IPCServer::Shared& shared_;
};

wxString errorText(uint32_t error)
{
    return wxString::FromUTF8(platform::winErrorText(error));
}

// Hands the request to the interpreter and waits for its reply. A request that cannot be
// handed over, or that is still waiting when the server stops, is answered "FAILED".
wxString askInterpreter(IPCServer::Shared& shared, SyncClass& sync, const wxString& request)
{
    {
        std::lock_guard<std::mutex> lock(shared.listMutex);
        if (shared.stop) return "FAILED";
        shared.inFlight.insert(&sync);
    }
    {
        std::unique_lock<std::mutex> lock(sync.mutex);
        IPCRequestPayload payload;
        payload.syncObject = &sync;
        payload.request = request;
        if (!ThreadEventBus::postPayload(EVT_IPC_REQUEST, payload)) {
            sync.reply = "FAILED";
            sync.done = true;
        }
        sync.condition.wait(lock, [&] { return sync.done; });
    }
    std::lock_guard<std::mutex> lock(shared.listMutex);
    shared.inFlight.erase(&sync);
    return sync.reply;
}

// Waits for the event a command registered for, then removes and deletes the entry.
wxString awaitListener(IPCServer::Shared& shared, ListenFor* entry, const wxString& reply)
{
    wxString result = reply;
    {
        std::unique_lock<std::mutex> lock(entry->mutex);
        // One fixed deadline: a wake-up without the done flag does not restart the wait.
        const auto deadline = std::chrono::steady_clock::now() + kListenTimeout;
        entry->condition.wait_until(lock, deadline, [&] { return entry->done || shared.stop; });
        if (!entry->done)
            result = entry->failure;
        else if (!entry->refusal.empty())
            result = entry->refusal;
        else if (entry->useResult)
            result = entry->result;
    }
    {
        std::lock_guard<std::mutex> lock(shared.listMutex);
        auto& waiting = shared.waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), entry), waiting.end());
    }
    delete entry;
    return result;
}

}  // namespace

WindowsIPCServer::WindowsIPCServer(Application* app, bool serviceFlag) : IPCServer(app, serviceFlag) {}

WindowsIPCServer::~WindowsIPCServer()
{
    WindowsIPCServer::stop();
}

bool WindowsIPCServer::start()
{
    uint32_t error = 0;
    listener_ = platform::PipeListener::create(core::processState().pipeName, &error);
    if (!listener_) {
        wxLogError("Create pipe failed, error %lu (%s)", static_cast<unsigned long>(error), errorText(error));
        return false;
    }
    connectionThread_ = std::thread([this] { connectionThreadRoutine(); });
    return true;
}

void WindowsIPCServer::stop()
{
    IPCServer::stop();
    shared_->stop = true;
    if (listener_) listener_->cancel();
    if (connectionThread_.joinable()) connectionThread_.join();
    listener_.reset();

    // Nobody will answer the requests still in flight or wake their waits any more.
    std::unique_lock<std::mutex> lock(shared_->listMutex);
    for (SyncClass* sync : shared_->inFlight) sync->answer("FAILED");
    for (ListenFor* entry : shared_->waiting) {
        std::lock_guard<std::mutex> entryLock(entry->mutex);
        entry->condition.notify_all();
    }
    // Let the replies already decided reach their clients before the program goes on (it
    // may be about to end), but never wait on a client that does not read.
    shared_->exchangesDone.wait_for(lock, kReplyGrace, [&] { return shared_->exchanges == 0; });
}

void WindowsIPCServer::connectionThreadRoutine()
{
    std::shared_ptr<platform::PipeListener> listener = listener_;
    while (!shared_->stop) {
        uint32_t error = 0;
        std::unique_ptr<platform::PipeConnection> client = listener->accept(&error);
        if (!client) {
            if (shared_->stop || error == platform::kErrorCancelled) return;
            wxLogMessage("IPC ConnectNamedPipe, error %lu (%s)", static_cast<unsigned long>(error), errorText(error));
            return;
        }
        // Without a thread that one client goes unserved, but the others still are.
        try {
            startPipeHandler(std::move(client));
        } catch (const std::system_error& e) {
            wxLogMessage("IPC cannot start a thread for a client, error %d (%s); its connection is closed",
                         e.code().value(), wxString::FromUTF8(e.what()));
        }
    }
}

void WindowsIPCServer::startPipeHandler(std::unique_ptr<platform::PipeConnection> client)
{
    std::thread(pipeHandlerThreadRoutine, shared_, std::move(client)).detach();
}

void WindowsIPCServer::pipeHandlerThreadRoutine(std::shared_ptr<Shared> shared,
                                                std::unique_ptr<platform::PipeConnection> pipe)
{
    while (!shared->stop) {
        std::string bytes;
        uint32_t error = 0;
        platform::PipeReadStatus status = pipe->readMessage(bytes, kRequestLimit, &error);
        if (status == platform::PipeReadStatus::Closed || status == platform::PipeReadStatus::Failed) break;

        ExchangeGuard exchange(*shared);
        wxString reply;
        if (status == platform::PipeReadStatus::TooLong) {
            reply = wxString::Format("ERROR: Request longer than %u bytes", static_cast<unsigned>(kRequestLimit));
        } else {
            // The request ends at its first zero byte, as a text read into a zero-filled buffer does.
            size_t zero = bytes.find('\0');
            if (zero != std::string::npos) bytes.resize(zero);
            bool valid = true;
            const wxString request = Utf8Text::decode(bytes, &valid);
            if (!valid) {
                // Carried out with stand-ins for the bytes, it would write nicknames and settings
                // that are not what the caller sent; the reply shows where the bytes went wrong.
                reply = PipeServer::notUtf8Reply(request);
            } else {
                SyncClass sync;
                sync.peerUid = pipe->peerUid();
                reply = askInterpreter(*shared, sync, request);
                if (sync.listenFor) reply = awaitListener(*shared, sync.listenFor, reply);
            }
        }
        if (!pipe->writeMessage(Utf8Text::encode(reply), &error))
            wxLogError("IPC WriteFile failed, error %lu (%s)", static_cast<unsigned long>(error), errorText(error));
    }
}
