/*
 * Translates between message type numbers and their names through one table that is searched from
 * the top in both directions. messageTypeName goes from number to name. parseMessageType takes
 * either a number or a name in a loose spelling, which normalised first brings into the table's
 * form. Neither function keeps state, and both report an unknown input through an empty result.
 */
#include "MessageType.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace testhub {

namespace {

struct TypeName {
    uint8_t type;
    const char* name;
};

// A row here is enough to make a type known in both directions. Names must be in capitals with
// underscores and start with MSG_, because parsed text is brought to that form before an exact
// comparison. Order matters only for duplicates, where the first match wins.
constexpr TypeName kNames[] = {
    {MSG_LOGIN, "MSG_LOGIN"},
    {MSG_LOGIN_ACK, "MSG_LOGIN_ACK"},
    {MSG_HUB_LOGIN, "MSG_HUB_LOGIN"},
    {MSG_HUB_LOGIN_ACK, "MSG_HUB_LOGIN_ACK"},
    {MSG_HUB_LOGOUT, "MSG_HUB_LOGOUT"},
    {MSG_HUB_LOGOUT_ACK, "MSG_HUB_LOGOUT_ACK"},
    {MSG_DEVICE_UNBIND, "MSG_DEVICE_UNBIND"},
    {MSG_CLIENT_READY, "MSG_CLIENT_READY"},
    {MSG_PING, "MSG_PING"},
    {MSG_PING_ACK, "MSG_PING_ACK"},
    {MSG_SERVER_PING, "MSG_SERVER_PING"},
    {MSG_CONTROL_TRANSFER, "MSG_CONTROL_TRANSFER"},
    {MSG_CONTROL_TRANSFER_ACK, "MSG_CONTROL_TRANSFER_ACK"},
    {MSG_SERVER_PING_ACK, "MSG_SERVER_PING_ACK"},
    {MSG_DEVICE_EVENT, "MSG_DEVICE_EVENT"},
    {MSG_BULK_INTERRUPT_TRANSFER, "MSG_BULK_INTERRUPT_TRANSFER"},
    {MSG_BULK_INTERRUPT_TRANSFER_ACK, "MSG_BULK_INTERRUPT_TRANSFER_ACK"},
    {MSG_GET_PORT_STATUS, "MSG_GET_PORT_STATUS"},
    {MSG_GET_PORT_STATUS_ACK, "MSG_GET_PORT_STATUS_ACK"},
    {MSG_RESET_DEVICE, "MSG_RESET_DEVICE"},
    {MSG_RESET_DEVICE_ACK, "MSG_RESET_DEVICE_ACK"},
    {MSG_SERVER_NOTICE, "MSG_SERVER_NOTICE"},
    {MSG_USE_DEVICE, "MSG_USE_DEVICE"},
    {MSG_CLEAR_STALL, "MSG_CLEAR_STALL"},
    {MSG_CLEAR_STALL_ACK, "MSG_CLEAR_STALL_ACK"},
    {MSG_RESET_PIPE, "MSG_RESET_PIPE"},
    {MSG_RESET_PIPE_ACK, "MSG_RESET_PIPE_ACK"},
    {MSG_ABORT_PIPE, "MSG_ABORT_PIPE"},
    {MSG_ABORT_PIPE_ACK, "MSG_ABORT_PIPE_ACK"},
    {MSG_RELAY_32, "MSG_RELAY_32"},
    {MSG_RELAY_33, "MSG_RELAY_33"},
    {MSG_RELAY_34, "MSG_RELAY_34"},
    {MSG_STOP_USING_DEVICE, "MSG_STOP_USING_DEVICE"},
    {MSG_ISO_TRANSFER, "MSG_ISO_TRANSFER"},
    {MSG_ISO_TRANSFER_ACK, "MSG_ISO_TRANSFER_ACK"},
    {MSG_CONNECTION_CLOSED, "MSG_CONNECTION_CLOSED"},
    {MSG_DEVICE_BIND, "MSG_DEVICE_BIND"},
    {MSG_RENAME_SERVER, "MSG_RENAME_SERVER"},
    {MSG_SERVER_CONFIG_CHANGED, "MSG_SERVER_CONFIG_CHANGED"},
    {MSG_SET_DEVICE_NICKNAME, "MSG_SET_DEVICE_NICKNAME"},
    {MSG_SERVER_MESSAGE, "MSG_SERVER_MESSAGE"},
    {MSG_SET_DEBUG_LEVEL, "MSG_SET_DEBUG_LEVEL"},
    {MSG_CUSTOM_EVENT, "MSG_CUSTOM_EVENT"},
    {MSG_PORT_POWER, "MSG_PORT_POWER"},
    {MSG_PORT_POWER_ACK, "MSG_PORT_POWER_ACK"},
    {MSG_RESET_PIPE_AND_CLEAR_STALL, "MSG_RESET_PIPE_AND_CLEAR_STALL"},
    {MSG_RESET_PORT, "MSG_RESET_PORT"},
    {MSG_DRIVER_COMMAND, "MSG_DRIVER_COMMAND"},
    {MSG_DRIVER_PLATFORM_53, "MSG_DRIVER_PLATFORM_53"},
    {MSG_START_SERVER_ADMIN, "MSG_START_SERVER_ADMIN"},
    {MSG_SERVER_ADMIN_SCRIPT, "MSG_SERVER_ADMIN_SCRIPT"},
    {MSG_REMOTE_EXEC, "MSG_REMOTE_EXEC"},
    {MSG_REMOTE_EXEC_RESPONSE, "MSG_REMOTE_EXEC_RESPONSE"},
    {MSG_RELAY_59, "MSG_RELAY_59"},
    {MSG_RELAY_60, "MSG_RELAY_60"},
    {MSG_IGNORE_DEVICE, "MSG_IGNORE_DEVICE"},
    {MSG_ADD_REVERSE_CLIENT, "MSG_ADD_REVERSE_CLIENT"},
    {MSG_REMOVE_REVERSE_CLIENT, "MSG_REMOVE_REVERSE_CLIENT"},
    {MSG_LIST_REVERSE_CLIENTS, "MSG_LIST_REVERSE_CLIENTS"},
    {MSG_LIST_REVERSE_CLIENTS_ACK, "MSG_LIST_REVERSE_CLIENTS_ACK"},
    {MSG_DEVICE_PASSWORD, "MSG_DEVICE_PASSWORD"},
    {MSG_DEVICE_PASSWORD_ACK, "MSG_DEVICE_PASSWORD_ACK"},
    {MSG_SET_ADMIN_PASSWORD, "MSG_SET_ADMIN_PASSWORD"},
    {MSG_STREAMS_ENABLE, "MSG_STREAMS_ENABLE"},
    {MSG_STREAMS_ENABLE_ACK, "MSG_STREAMS_ENABLE_ACK"},
    {MSG_STREAMS_DISABLE, "MSG_STREAMS_DISABLE"},
    {MSG_STREAMS_DISABLE_ACK, "MSG_STREAMS_DISABLE_ACK"},
    {MSG_BULK_STREAM_TRANSFER, "MSG_BULK_STREAM_TRANSFER"},
    {MSG_TOGGLE_LUMACAST, "MSG_TOGGLE_LUMACAST"},
    {MSG_ISO_TRANSFER_PACKED_ACK, "MSG_ISO_TRANSFER_PACKED_ACK"},
    {MSG_ISO_TRANSFER_PACKED, "MSG_ISO_TRANSFER_PACKED"},
    {MSG_LIST_IGNORED_DEVICES, "MSG_LIST_IGNORED_DEVICES"},
    {MSG_LIST_IGNORED_DEVICES_ACK, "MSG_LIST_IGNORED_DEVICES_ACK"},
    {MSG_UNIGNORE_DEVICE, "MSG_UNIGNORE_DEVICE"},
    {MSG_GET_TIME_IN_USE, "MSG_GET_TIME_IN_USE"},
    {MSG_GET_TIME_IN_USE_ACK, "MSG_GET_TIME_IN_USE_ACK"},
    {MSG_CLAIM_PORT, "MSG_CLAIM_PORT"},
    {MSG_RELEASE_PORT, "MSG_RELEASE_PORT"},
};

// Lets users write names in any case, with hyphens and without the prefix: "login-ack" becomes
// "LOGIN_ACK" and then "MSG_LOGIN_ACK".
std::string normalised(const std::string& text)
{
    std::string out;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char c : text)
        out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Tested after the conversion, so "msg-ping" already counts as prefixed and does not become
    // "MSG_MSG_PING".
    if (out.rfind("MSG_", 0) != 0)
        out = "MSG_" + out;
    return out;
}

}  // namespace

std::string messageTypeName(uint8_t type)
{
    for (const TypeName& entry : kNames)
        if (entry.type == type)
            return entry.name;
    // Numbers without a row give an empty string, so a caller that prints the name needs its own
    // text for them.
    return {};
}

std::optional<uint8_t> parseMessageType(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    // The first character alone decides between number and name. A sign is therefore never read as
    // part of a number: "-1" goes to the name search and fails there, where strtoul would have
    // wrapped it to a huge value.
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        char* end = nullptr;
        // Base 0 takes the base from the prefix: "31" and "0x1f" both give 31, while "010" is
        // octal and gives 8.
        unsigned long value = std::strtoul(text.c_str(), &end, 0);
        // The whole text must be used up, so "12ab" is refused, and so is "08", where octal
        // reading stops at the 8. The range check also covers overflow, since strtoul then returns
        // its largest value. Without it 256 would be cut to type 0.
        if (*end != '\0' || value > 255)
            return std::nullopt;
        // The table is not consulted, so numbers that have no name are accepted as well.
        return static_cast<uint8_t>(value);
    }
    const std::string wanted = normalised(text);
    for (const TypeName& entry : kNames)
        if (wanted == entry.name)
            return entry.type;
    return std::nullopt;
}

}  // namespace testhub
