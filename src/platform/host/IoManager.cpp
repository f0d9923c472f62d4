/*
 * Listens on a Unix socket and gives each accepted connection its own thread, whose first frame
 * decides its role: a device handle, an interface listing or a command. A listing or a command is
 * answered once and the thread ends, while a handle stays in a loop that turns frames into kernel
 * requests. Completions are written back from whichever thread completes the request, so writes
 * and the table of outstanding requests have a mutex each. The calls go listen(), run(), stop();
 * the destructor calls stop() again, which then finds nothing left to do.
 */
#include "IoManager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/kernel/CallerRequests.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/Request.h"
#include "platform/win32/KernelHostProtocol.h"

using namespace kernel;
using namespace platform::kernelhost;

// Shared by the connection list and the connection's thread; completion callbacks hold it only
// weakly. The descriptor closes with the last owner, so its number cannot be reused while a
// completion is still sending on it.
struct IoManager::Connection {
    int fd = -1;
    ProcessIdentity peer;
    std::mutex writeMutex;
    std::thread thread;
    // Set as the last act of the thread, so joining a finished connection hardly waits.
    std::atomic<bool> finished{false};

    // Requests sent on this handle that have not completed, by the client's id.
    std::mutex requestsMutex;
    // Plain pointers that own nothing. The completion callback erases its entry, so a pointer may
    // be used outside requestsMutex only after a reference was taken under it.
    std::map<uint64_t, Request*> requests;

    ~Connection()
    {
        if (fd >= 0) ::close(fd);
    }
    void send(const std::string& frame, const void* data = nullptr, size_t length = 0)
    {
        // Frame and data go out under one lock; otherwise two completions could mix their bytes in
        // the stream.
        std::lock_guard<std::mutex> lock(writeMutex);
        writeFrame(fd, frame, data, length);
    }
};

namespace {

// The opening process as the kernel knows it: its id and the path of its image.
ProcessIdentity peerIdentity(int fd)
{
    ProcessIdentity identity;
    ucred cred{};
    socklen_t length = sizeof cred;
    // Without credentials the identity stays at its defaults. If only the readlink below fails,
    // the process id is still filled in and the image name is not.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return identity;
    identity.processId = static_cast<uint32_t>(cred.pid);
    char image[4096];
    std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), image, sizeof image - 1);
    // readlink adds no terminating zero, so the string is built from the returned count.
    if (n > 0) identity.imageName = toKString(std::string(image, static_cast<size_t>(n)));
    return identity;
}

// Watches a command's connection while the command runs, and cancels the caller's requests
// once the caller has gone: its end of the connection closed (a process that dies closes it).
// The caller sends nothing while it waits for the answer, so only the end is looked for.
class CallerWatch {
public:
    CallerWatch(int fd, CallerRequests* caller, uint32_t processId) : caller_(caller), processId_(processId)
    {
        // A caller gone before its command starts: the command sends nothing at all.
        if (peerHasGone(fd, 0)) {
            callerWent();
            return;
        }
        // The pipe is the only way to wake the thread for its end, so without it no thread starts
        // and the command runs unwatched.
        if (::pipe2(stop_, O_CLOEXEC) != 0) return;
        thread_ = std::thread([this, fd] {
            // Readable data is not asked for on the caller's socket, so stray bytes do not wake
            // the loop. stop() shutting down the reading side raises POLLRDHUP as well, which is
            // how a stopping host cancels a running command.
            pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stop_[0], POLLIN, 0}};
            for (;;) {
                const int n = ::poll(fds, 2, -1);
                if (n < 0 && errno == EINTR) continue;
                // The stop pipe is looked at first: once the command is over, a caller that leaves
                // at the same moment cancels nothing.
                if (n < 0 || fds[1].revents) return;
                if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                    callerWent();
                    return;
                }
            }
        });
    }
    ~CallerWatch()
    {
        // There is no thread if the caller was gone at the start or the pipe failed. Otherwise the
        // join must come before the pipe is closed, since the thread polls it. The write also
        // works when the thread has already ended, because the read end is still open here.
        if (thread_.joinable()) {
            const char stop = 0;
            while (::write(stop_[1], &stop, 1) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        for (int fd : stop_) {
            if (fd >= 0) ::close(fd);
        }
    }
    CallerWatch(const CallerWatch&) = delete;
    CallerWatch& operator=(const CallerWatch&) = delete;

private:
    static bool peerHasGone(int fd, int timeoutMs)
    {
        pollfd watched{fd, POLLRDHUP, 0};
        return ::poll(&watched, 1, timeoutMs) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
    // Runs on the constructing thread or on the watch thread, so in the second case cancelAll()
    // works alongside the command.
    void callerWent()
    {
        kernelPrint("kernelhost: the connection of process %u ended during its command; what the command has "
                    "outstanding is cancelled",
                    processId_);
        caller_->cancelAll();
    }

    CallerRequests* caller_;
    const uint32_t processId_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// "\\?\ROOT#USB#0000#{guid}" and "\\.\HCD0" (user mode) name "\??\..." in the kernel.
KString kernelPath(const std::string& path)
{
    if (path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\\\.\\", 0) == 0) return toKString("\\??\\" + path.substr(4));
    return toKString(path);
}

}  // namespace

IoManager::~IoManager()
{
    stop();
}

bool IoManager::listen(const std::string& socketPath, std::string* error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, which leaves room for the terminating
    // zero that the cleared structure supplies.
    if (socketPath.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + socketPath;
        return false;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        *error = std::strerror(errno);
        return false;
    }
    ::unlink(socketPath.c_str());  // the caller holds the host lock: any socket left is stale
    // bind creates the socket file under this mask, so it has no group or other permissions from
    // its first moment. The mask belongs to the whole process and is put back at once.
    mode_t old = ::umask(0077);
    int bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(listenFd_, 64) != 0) {
        *error = std::string("cannot listen on ") + socketPath + ": " + std::strerror(errno);
        ::close(listenFd_);
        // Marks the listener as absent, so that stop() neither closes it twice nor removes a file
        // at this path.
        listenFd_ = -1;
        return false;
    }
    socketPath_ = socketPath;
    return true;
}

void IoManager::run(int stopFd)
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // The timeout makes the loop check the socket file and join finished threads about once a
        // second even when nobody connects.
        int n = ::poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        struct stat st{};
        if (::stat(socketPath_.c_str(), &st) != 0) {
            kernelPrint("kernelhost: the socket %s is gone, stopping", socketPath_.c_str());
            break;
        }
        reapFinished();
        if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t length = sizeof cred;
        // Root and the host's own user pass. This checks the connecting process itself, in
        // addition to the permissions of the socket file.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
            (cred.uid != 0 && cred.uid != ::getuid())) {
            kernelPrint("kernelhost: refused a connection of user %u", static_cast<unsigned>(cred.uid));
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->peer = peerIdentity(fd);
        // Held until the thread member is assigned, so whoever takes the list under this lock
        // finds a thread to join, even if the new one has already run to its end.
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
        connection->thread = std::thread([this, connection] {
            serveConnection(connection);
            connection->finished = true;
        });
    }
}

void IoManager::reapFinished()
{
    std::list<std::shared_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished) {
                done.push_back(*it);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined after mutex_ is released, so the list is not blocked meanwhile.
    for (auto& c : done) c->thread.join();
}

// Joins the connection threads, so it must not run on one of them; a stopping command therefore
// goes through requestStop_, which has to signal another thread.
void IoManager::stop()
{
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(socketPath_.c_str());
    }
    std::list<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(connections_);
    }
    // Only the reading side ends: a handle's connection then closes its handle, and a command
    // whose requests that cancels still sends its answer.
    for (auto& c : all) ::shutdown(c->fd, SHUT_RD);
    // A separate loop, so every connection has been told to end before the first join waits; slow
    // cleanups then overlap instead of adding up.
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
    }
}

void IoManager::serveConnection(const std::shared_ptr<Connection>& connection)
{
    FrameInput input(connection->fd);
    std::string frame;
    if (!input.readFrame(&frame)) return;
    ClientFrame decoded = decodeClientFrame(frame);
    if (auto* open = std::get_if<OpenFrame>(&decoded)) {
        serveHandle(connection, open->path, &input);
    } else if (auto* list = std::get_if<ListInterfacesFrame>(&decoded)) {
        Guid guid;
        std::vector<KString> links;
        std::vector<uint64_t> appearances;
        // A class that does not parse as a GUID is answered like one without interfaces: a list
        // with count 0.
        if (parseGuid(toKString(list->interfaceClass), &guid)) {
            links = KernelNamespace::instance().interfaceLinks(guid, list->includeAbsent, &appearances);
        }
        FrameWriter answer(FrameKind::InterfaceList);
        // Only the links are counted. For two links the frame holds 2, then both texts, then the
        // appearance values.
        answer.u32(static_cast<uint32_t>(links.size()));
        for (const KString& link : links) answer.text(toUtf8(link));
        for (uint64_t appearance : appearances) answer.u64(appearance);
        connection->send(answer.finish());
    } else if (auto* command = std::get_if<CommandFrame>(&decoded)) {
        std::string output;
        bool stopAfterReply = false;
        uint32_t code;
        {
            // What the command sends for its caller is the caller's: when the caller goes away
            // (killed, or its connection closed) before the answer, that is cancelled.
            CallerRequests caller;
            // The order of these three locals matters: they are destroyed in reverse, so the scope
            // ends first, then the watch joins its thread, and only then does the `caller` that
            // thread uses go away. The block closes before the answer is sent, so a caller that
            // leaves on receiving it is not taken for one that gave up.
            CallerWatch watch(connection->fd, &caller, connection->peer.processId);
            CallerRequests::Scope scope(&caller);
            code = commands_(command->arguments, connection->peer.processId, &output, &stopAfterReply);
        }
        connection->send(FrameWriter(FrameKind::CommandResult).u32(code).text(output).finish());
        if (stopAfterReply && requestStop_) requestStop_();
    } else {
        kernelPrint("kernelhost: malformed or unexpected first frame from process %u", connection->peer.processId);
    }
}

void IoManager::serveHandle(const std::shared_ptr<Connection>& connection, const std::string& path,
                            FrameInput* input)
{
    // The reference taken here is given back on the failure path below or as the last step of the
    // function.
    Device* device = KernelNamespace::instance().referenceDevice(kernelPath(path));
    FileObject* file = nullptr;
    NtStatus status = device ? FileObject::open(device, connection->peer, &file) : kStatusObjectNameNotFound;
    connection->send(FrameWriter(FrameKind::OpenResult).u32(status).finish());
    if (!ntSuccess(status)) {
        if (device) device->dereference();
        return;
    }
    // Keeps the file object valid through the loop and closeHandle(), until the dereference at the
    // end.
    file->reference();
    uint32_t length = 0;
    std::string head;
    // An I/O control's input is read straight into its request's buffer.
    while (input->readFrameHead(kIoControlHeadBytes, &length, &head)) {
        IoControlFrame control;
        uint32_t inputLength = 0;
        if (static_cast<FrameKind>(head[0]) == FrameKind::IoControl) {
            if (!decodeIoControlHead(head, length, &control, &inputLength)) {
                kernelPrint("kernelhost: malformed I/O control from process %u, closing its handle",
                            connection->peer.processId);
                break;
            }
            const uint64_t id = control.id;
            bool duplicate;
            {
                // The check and the later insertion lock separately. That is enough because only
                // this thread adds ids; completions on other threads only remove them.
                std::lock_guard<std::mutex> lock(connection->requestsMutex);
                duplicate = connection->requests.count(id) > 0;
            }
            if (duplicate) {  // ids name outstanding requests: a second one would be ambiguous
                // The refused request's input is still in the stream and has to be read off, or
                // its bytes would be taken for the next frame. With id 7 outstanding, a second 7
                // carrying 512 bytes has those 512 discarded and gets kStatusInvalidParameter; the
                // first 7 goes on.
                if (!input->readExact(nullptr, inputLength)) break;
                connection->send(
                    FrameWriter(FrameKind::Completed).u64(id).u32(kStatusInvalidParameter).u64(0).blobLength(0).finish());
                continue;
            }
            RequestSetup setup;
            setup.parameters.type = RequestType::DeviceControl;
            setup.parameters.ioControlCode = control.code;
            setup.parameters.inputLength = inputLength;
            setup.parameters.outputLength = control.outputLength;
            bool inputTaken = false;  // the input has left the connection (or failed to)
            // Captures a local by reference, so it may run only inside Request::create() below.
            // The flag tells the failure path whether the input still has to be skipped.
            setup.fillInput = [input, &inputTaken](void* buffer, size_t size) {
                inputTaken = true;
                return input->readExact(buffer, size);
            };
            setup.file = file;
            // A request can outlive its connection; its completion then finds nothing to lock and
            // sends nothing.
            std::weak_ptr<Connection> weak = connection;
            setup.onCompleted = [weak, id](Request* request) {
                std::shared_ptr<Connection> c = weak.lock();
                if (!c) return;
                {
                    // Erased before the answer goes out: a client may reuse the id as soon as it
                    // sees the completion, and must not be refused as a duplicate.
                    std::lock_guard<std::mutex> lock(c->requestsMutex);
                    c->requests.erase(id);
                }
                // Only the bytes the request returns travel back, from its own buffer.
                const auto [output, outputLength] = request->returnedOutputBytes();
                c->send(FrameWriter(FrameKind::Completed)
                            .u64(id)
                            .u32(request->completionStatus())
                            .u64(request->information())
                            .blobLength(outputLength)
                            .finish(outputLength),
                        output, outputLength);
            };
            Request* request = nullptr;
            NtStatus created = Request::create(std::move(setup), &request);
            if (!ntSuccess(created)) {
                if (created == kStatusCancelled && inputTaken) break;  // the connection ended inside the frame
                // Creation failed before the input was read, so it is skipped here to keep the
                // stream at a frame boundary.
                if (!inputTaken && !input->readExact(nullptr, inputLength)) break;
                connection->send(FrameWriter(FrameKind::Completed).u64(id).u32(created).u64(0).blobLength(0).finish());
                continue;
            }
            {
                // Listed before dispatch, because the driver may complete the request at once.
                // Listed afterwards, the entry would miss its erase and leave a dangling pointer
                // under a used id.
                std::lock_guard<std::mutex> lock(connection->requestsMutex);
                connection->requests[id] = request;
            }
            device->dispatchRequest(request);
            continue;
        }
        std::string frame = head;
        if (!input->readRest(length, &frame)) break;
        ClientFrame decoded = decodeClientFrame(frame);
        if (auto* cancel = std::get_if<CancelFrame>(&decoded)) {
            std::vector<Request*> targets;
            {
                // Referenced under the lock: a request still listed has not finished its
                // completion, so it is alive here and stays so until the dereference.
                std::lock_guard<std::mutex> lock(connection->requestsMutex);
                for (auto& [rid, request] : connection->requests) {
                    // Id 0 means every outstanding request. With 3, 5 and 9 listed, 5 picks one
                    // and 0 picks all three; an id that has already completed matches nothing, and
                    // no answer is sent for that.
                    if (cancel->id == 0 || rid == cancel->id) {
                        request->reference();
                        targets.push_back(request);
                    }
                }
            }
            // Cancelled outside the lock: a cancel may complete the request on this thread, and
            // the completion callback locks requestsMutex itself.
            for (Request* request : targets) {
                request->cancel();
                request->dereference();
            }
        } else {
            kernelPrint("kernelhost: malformed or unexpected frame from process %u, closing its handle",
                        connection->peer.processId);
            break;
        }
    }
    // Reached however the loop ends, whether the client closed, a read failed or a frame was
    // malformed, so an opened file always has its handle closed for the peer.
    file->closeHandle(&connection->peer);
    // The client's close waits for this end: its handle's cleanup has run.
    ::shutdown(connection->fd, SHUT_WR);
    file->dereference();
    device->dereference();
}
