/*
 * Keeps one connection's device list in step with its announcements: each is matched by address
 * and connection id, then stored, replaced or erased.
 */
#include "core/ConnectionState.h"

#include <algorithm>

ConnectionState::~ConnectionState() = default;

// The result points into the vector, so adding or erasing a device can invalidate it.
DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId)
{
    auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceEvent& d) {
        return d.address == address && d.connectionId == connectionId;
    });
    return it == devices.end() ? nullptr : &*it;
}

const DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId) const
{
    return const_cast<ConnectionState*>(this)->findDevice(address, connectionId);
}

void ConnectionState::applyDeviceEvent(const DeviceEvent& event)
{
    DeviceEvent* known = findDevice(event.address, event.connectionId);
    // For a known device, state 3 keeps the COM-port name, state 1 keeps the device but drops the
    // name, and state 0 drops both.
    if (event.state != 0) {
        if (known)
            *known = event;
        else
            devices.push_back(event);
    } else if (known) {
        devices.erase(devices.begin() + (known - devices.data()));
        comPortNames.erase(event.address);
    }
    // Present and free: whatever COM port it had here belongs to no local device any more.
    if ((event.state & 3) == 1) comPortNames.erase(event.address);
}

bool isUsedByThisClient(const DeviceEvent& device)
{
    return device.connectionUUID == device.boundConnectionUUID;
}
