#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testhub {

// One numbering serves the server protocol and the driver channel. The server side reads
// and writes these on its sessions; unused numbers (2, 8, 17, 58, 68, above 84) have no name.
enum MessageType : uint8_t {
    MSG_LOGIN = 0,
    MSG_LOGIN_ACK = 1,
    MSG_HUB_LOGIN = 3,
    MSG_HUB_LOGIN_ACK = 4,
    MSG_HUB_LOGOUT = 5,
    MSG_HUB_LOGOUT_ACK = 6,
    MSG_DEVICE_UNBIND = 7,
    MSG_CLIENT_READY = 9,
    MSG_PING = 10,
    MSG_PING_ACK = 11,
    MSG_SERVER_PING = 12,
    MSG_CONTROL_TRANSFER = 13,
    MSG_CONTROL_TRANSFER_ACK = 14,
    MSG_SERVER_PING_ACK = 15,
    MSG_DEVICE_EVENT = 16,
    MSG_BULK_INTERRUPT_TRANSFER = 18,
    MSG_BULK_INTERRUPT_TRANSFER_ACK = 19,
    MSG_GET_PORT_STATUS = 20,
    MSG_GET_PORT_STATUS_ACK = 21,
    MSG_RESET_DEVICE = 22,
    MSG_RESET_DEVICE_ACK = 23,
    MSG_SERVER_NOTICE = 24,
    MSG_USE_DEVICE = 25,
    MSG_CLEAR_STALL = 26,
    MSG_CLEAR_STALL_ACK = 27,
    MSG_RESET_PIPE = 28,
    MSG_RESET_PIPE_ACK = 29,
    MSG_ABORT_PIPE = 30,
    MSG_ABORT_PIPE_ACK = 31,
    MSG_RELAY_32 = 32,
    MSG_RELAY_33 = 33,
    MSG_RELAY_34 = 34,
    MSG_STOP_USING_DEVICE = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_ACK = 37,
    MSG_CONNECTION_CLOSED = 38,
    MSG_DEVICE_BIND = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_CONFIG_CHANGED = 41,
    MSG_SET_DEVICE_NICKNAME = 42,
    MSG_SERVER_MESSAGE = 45,
    MSG_SET_DEBUG_LEVEL = 46,
    MSG_CUSTOM_EVENT = 47,
    MSG_PORT_POWER = 48,
    MSG_PORT_POWER_ACK = 49,
    MSG_RESET_PIPE_AND_CLEAR_STALL = 50,
    MSG_RESET_PORT = 51,
    MSG_DRIVER_COMMAND = 52,
    MSG_DRIVER_PLATFORM_53 = 53,
    MSG_START_SERVER_ADMIN = 54,
    MSG_SERVER_ADMIN_SCRIPT = 55,
    MSG_REMOTE_EXEC = 56,
    MSG_REMOTE_EXEC_RESPONSE = 57,
    MSG_RELAY_59 = 59,
    MSG_RELAY_60 = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_LIST_REVERSE_CLIENTS = 64,
    MSG_LIST_REVERSE_CLIENTS_ACK = 65,
    MSG_DEVICE_PASSWORD = 66,
    MSG_DEVICE_PASSWORD_ACK = 67,
    MSG_SET_ADMIN_PASSWORD = 69,
    MSG_STREAMS_ENABLE = 70,
    MSG_STREAMS_ENABLE_ACK = 71,
    MSG_STREAMS_DISABLE = 72,
    MSG_STREAMS_DISABLE_ACK = 73,
    MSG_BULK_STREAM_TRANSFER = 74,
    MSG_TOGGLE_LUMACAST = 75,
    MSG_ISO_TRANSFER_PACKED_ACK = 76,
    MSG_ISO_TRANSFER_PACKED = 77,
    MSG_LIST_IGNORED_DEVICES = 78,
    MSG_LIST_IGNORED_DEVICES_ACK = 79,
    MSG_UNIGNORE_DEVICE = 80,
    MSG_GET_TIME_IN_USE = 81,
    MSG_GET_TIME_IN_USE_ACK = 82,
    MSG_CLAIM_PORT = 83,
    MSG_RELEASE_PORT = 84,
};

// "MSG_LOGIN" for 0; an empty text for a number without a name.
std::string messageTypeName(uint8_t type);

// Reads a type as scripts write it: a number ("16", "0x10"), a full name ("MSG_DEVICE_EVENT")
// or the name without its prefix, in any letter case ("device_event", "DEVICE-EVENT").
std::optional<uint8_t> parseMessageType(const std::string& text);

}  // namespace testhub
