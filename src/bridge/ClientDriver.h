#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/BoundDeviceMap.h"

class LocalApplication;
struct MessageHeader;

// The bridge between the server connections and the local virtual USB host controller's
// driver. The core creates it on first need and owns it; the connections hand it the
// messages of bound devices.
class ClientDriver {
public:
    virtual ~ClientDriver() = default;

    // Checks (and installs or upgrades) the kernel drivers, opens the hub's device interface,
    // starts the bridge's threads and logs in at the driver. False, after logging why, when
    // the bridge is not ready; the core then deletes it.
    virtual bool start(LocalApplication& app) = 0;
    // Detaches every device bound through the bridge, logs out of the driver, ends the
    // bridge's threads and closes its handle.
    virtual void stop() = 0;
    // The number of remote devices currently bound through the bridge.
    virtual size_t boundDeviceCount() const = 0;
    // Takes over one message of a connection for the driver; never refuses, never blocks
    // beyond a lock.
    virtual void queueDriverMsg(MessageHeader* message, uint16_t connectionId) = 0;

    // False once the channel to the driver has ended by itself (the controller's node removed,
    // kernelhost gone); the bridge then posts EVT_DRIVER_CHANNEL_ENDED, and the core drops it
    // (retire) and starts a new one for the next use.
    virtual bool channelOpen() const { return true; }
    // The devices bound through the bridge now.
    virtual std::vector<BoundDeviceKey> boundDevices() const { return {}; }
    // Whether the bridge gave this device back to its server since it was last asked, because
    // the controller could not attach it; asking forgets it.
    virtual bool takeGivenBack(uint32_t /*serverAddress*/, uint16_t /*connectionId*/) { return false; }
    // Ends the bridge for good: as stop, and from then on it takes part in no thread event and
    // drops what it is handed (a connection's thread may still hold it for a moment).
    virtual void retire() { stop(); }
};
