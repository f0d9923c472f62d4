#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <wx/event.h>

#include "bridge/BoundDeviceMap.h"
#include "bridge/ClientDriver.h"
#include "bridge/DriverAddressTable.h"
#include "core/ThreadEventBindings.h"
#include "platform/win32/WorkCondition.h"

class Application;
class ServerConnections;

namespace platform {
class DeviceHandle;
}

// The bridge on the hub driver's message channel: one receive thread and one send thread on
// overlapped I/O controls of the hub's device interface. Messages from the driver are
// dispatched by type to the connection that owns the device (the local address mapped back
// to the server's), messages from the connections are queued for the driver (the server's
// address mapped to a local one). Its own messages to the driver (login, logout, debug level,
// driver command) travel with connection id kNoConnection.
class WindowsClientDriver : public ClientDriver {
public:
    static constexpr uint16_t kNoConnection = 0xFFFF;
    static constexpr uint8_t kInterfaceVersion = 2;
    static constexpr uint8_t kNoVersion = 255;
    // start's result when the driver speaks another interface version.
    static constexpr uint32_t kErrorVersionMismatch = 2001;

    // What the bridge needs of the program: its configuration, its connections (null while it
    // has none), the message-trace flag (read anew for every message), the USB 3 mode flag.
    struct Host {
        Application* config = nullptr;
        std::function<ServerConnections*()> connections;
        std::function<bool()> messageTrace;
        bool usb3Mode = false;
        // How long start waits for the driver's answer to the login.
        std::chrono::milliseconds loginTimeout = std::chrono::seconds(10);
    };

    // The program's bridge: the core's configuration, connections and flags.
    WindowsClientDriver(LocalApplication& app, bool serviceFlag);
    explicit WindowsClientDriver(Host host);
    // Unbinds the thread-event handlers; a bridge still running is closed first.
    ~WindowsClientDriver() override;

    bool start(LocalApplication& app) override;
    // Starts without the core: open, threads, login. See ClientDriver::start.
    bool start();
    void stop() override;
    size_t boundDeviceCount() const override;
    bool takeGivenBack(uint32_t serverAddress, uint16_t connectionId) override;
    void queueDriverMsg(MessageHeader* message, uint16_t connectionId) override;
    bool channelOpen() const override { return !channelEnded_; }
    std::vector<BoundDeviceKey> boundDevices() const override;
    void retire() override;

    // The driver's interface version: kNoVersion until its login answer arrived.
    uint8_t interfaceVersion() const { return interfaceVersion_.load(); }
    // The root port the driver reported for a bound device; false when it is not bound.
    bool boundRootPort(uint32_t serverAddress, uint16_t connectionId, uint16_t* rootPort) const;
    // The size of the receive buffer (for the tests of its growth and shrinking).
    size_t receiveBufferSize() const { return receiveBufferSize_.load(); }

    // Dispatch of one message from the driver, its address already the server's; takes it.
    void handleDriverRxMsg(MessageHeader* message, uint16_t connectionId);
    // One message as a receive completed with it (`count` bytes): copied out, its local
    // address mapped back to the server's and its connection found, then dispatched. False
    // after the logout acknowledgement, the last message of a login.
    bool deliverReceived(const uint8_t* bytes, size_t count);

    void onShutdown(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onSetDebugLevel(wxThreadEvent& event);
    void onDriverCommand(wxThreadEvent& event);
    void onComPortAdded(wxThreadEvent& event);

private:
    using Handler = void (WindowsClientDriver::*)(MessageHeader*, uint16_t);
    struct TxEntry {
        MessageHeader* message;
        uint16_t connectionId;
    };

    void bindEvents();
    void unbindEvents();
    // The hub opened, the threads started and the login answered; the result as start gives it.
    bool openAndLogIn();
    uint32_t openHub();
    void close();
    bool waitForLogin();

    void handleHubLoginAck(MessageHeader* message, uint16_t connectionId);
    void discardMessage(MessageHeader* message, uint16_t connectionId);
    void forwardToServer(MessageHeader* message, uint16_t connectionId);
    void forwardPipeRequest(MessageHeader* message, uint16_t connectionId);
    void forwardIsoTransfer(MessageHeader* message, uint16_t connectionId);
    void forwardResetPipeAndClearStall(MessageHeader* message, uint16_t connectionId);
    void forwardResetPort(MessageHeader* message, uint16_t connectionId);
    void handlePlatformMessage(MessageHeader* message, uint16_t connectionId);
    // Forwards after asking the server's version; `renumber` gives the type to send.
    void forwardRenumbered(MessageHeader* message, uint16_t connectionId,
                           uint8_t (*renumber)(uint8_t major, uint8_t minor, uint8_t revision));

    void queueOwnMessage(uint8_t type, uint32_t address, const std::string& payload = {});
    void queueUnbind(const BoundDeviceKey& key);

    TxEntry driverTxBlockingTake();
    // The header of the message a receive completed with (`count` bytes), when they hold one
    // whole; a short one is logged and dropped.
    static bool receivedHeader(const uint8_t* bytes, size_t count, MessageHeader* header);
    // The message `header` heads, copied out of `bytes` into a block of its own (null, logged,
    // when the memory cannot be had).
    static MessageHeader* copyReceived(const uint8_t* bytes, const MessageHeader& header);
    // deliverReceived for a message in a block of its own, which it takes.
    bool dispatchReceived(MessageHeader* message);
    void rxThreadRoutine();
    void txThreadRoutine();
    // A channel thread ended without close(): reported once.
    void channelThreadEnded(const char* thread);
    // Hands one message to the driver; false when the send thread must end.
    enum class TxOutcome { HandedOver, Dropped, Failed };
    TxOutcome processTxOverlapped(MessageHeader* message, size_t* bytes);
    // The send thread at a connection's MSG_CONNECTION_CLOSED: detaches, at once, every device
    // of the connection recorded as bound after the close was handled (its bind was still
    // queued then), before the connection's local addresses are freed.
    TxOutcome detachBoundAfterClose(uint16_t connectionId);
    // A bind the USB 3 controller attached to no root port: logged, and the server asked to
    // take the device back; it is not recorded as bound.
    void giveBackUnattached(uint32_t serverAddress, uint16_t connectionId);
    // A bind that never reached the driver, because the channel ended first: the server holds
    // the device for us, and nothing records it as bound here to give it back.
    static void giveBackUndelivered(uint32_t serverAddress, uint16_t connectionId);
    bool traceOn() const { return host_.messageTrace && host_.messageTrace(); }

    Host host_;
    std::array<Handler, 256> handlers_{};
    std::atomic<uint8_t> interfaceVersion_{kNoVersion};
    uint8_t loginStatus_ = 0;
    bool localAck_ = false;

    mutable std::mutex mapMutex_;
    BoundDeviceMap boundDevices_;
    // Guarded by mapMutex_: the devices given back that the core has not asked about yet, and
    // those given back since they were last attached (their failure was said once).
    std::vector<BoundDeviceKey> givenBack_;
    std::vector<BoundDeviceKey> unattached_;
    DriverAddressTable addresses_;

    std::mutex loginMutex_;
    std::condition_variable loginCondition_;

    std::mutex sendQueueMutex_;
    platform::WorkCondition sendCondition_;
    std::deque<TxEntry> sendQueue_;

    std::unique_ptr<platform::DeviceHandle> device_;
    std::thread rxThread_;
    std::thread txThread_;
    std::atomic<bool> stopping_{false};
    std::mutex rxEndMutex_;
    std::condition_variable rxEndCondition_;
    bool rxEnded_ = false;
    bool rxIssued_ = false;  // a receive request of the thread waits in the driver
    std::atomic<size_t> receiveBufferSize_{0};
    std::atomic<bool> closing_{false};       // while close() runs
    std::atomic<bool> channelEnded_{false};  // a channel thread ended by itself
    std::atomic<bool> retired_{false};

    ThreadEventBindings bindings_;
};
