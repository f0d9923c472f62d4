/*
 * Maps a message type to the table of its fixed payload fields, so a caller can walk offsets and
 * widths without knowing the message. The returned span points at constexpr arrays and stays valid
 * for the whole program.
 */
#include "connection/MessageLayout.h"

#include "connection/MessageType.h"

namespace layout {

std::span<const Field> fieldsOf(uint8_t type)
{
    switch (type) {
    case MSG_DEVICE_UNBIND: return DeviceUnbind::kFields;
    case MSG_CONTROL_TRANSFER_ACK: return ControlTransferAck::kFields;
    case MSG_DEVICE_EVENT: return DeviceEvent::kFields;
    case MSG_DEVICE_BIND: return DeviceBind::kFields;
    case MSG_SERVER_CONFIG_CHANGED: return ServerConfigChanged::kFields;
    case MSG_PORT_POWER_ACK: return PortPowerAck::kFields;
    case MSG_GET_TIME_IN_USE_ACK: return GetTimeInUseAck::kFields;
    case MSG_ISO_TRANSFER_PACKED_ACK: return IsoTransferPackedAck::kFields;
    default: return {};
    }
}

}  // namespace layout
