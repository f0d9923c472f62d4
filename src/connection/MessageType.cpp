/*
 * Answers what is known of a message type from one compile-time table: its printable name, the
 * directions it may travel and the shortest payload it may have. A second array, built from the
 * first during compilation, turns a type byte into a table position, so that a lookup needs no
 * search. Static assertions stop the build when the table loses its order, misses a type or gives
 * a minimum to a type without a direction from the server. The public functions all go through
 * messageTypeInfo, which alone checks the range.
 */
#include "connection/MessageType.h"

#include <array>

#include "connection/MessageLayout.h"

namespace {

// Direction flags are joined with | in the table, so one type can travel several ways, as
// MSG_DEVICE_UNBIND does with SC | SD | CD.
constexpr uint8_t CS = kClientToServer;
constexpr uint8_t SC = kServerToClient;
constexpr uint8_t CD = kClientToDriver;
constexpr uint8_t DC = kDriverToClient;
constexpr uint8_t DS = kDriverToServer;
constexpr uint8_t SD = kServerToDriver;

// The name text is made from the enumerator itself, so the two cannot drift apart. Joining two
// flags with | yields an int, which the cast brings back to a byte.
#define QO_TYPE(name, dirs, minimum) MessageTypeInfo{name, #name, static_cast<uint8_t>(dirs), minimum}

// Entries must stand in ascending type order. A minimum of 0 lets every payload length through
// hasMinimumPayload; the other minimums come from the layout constants, so a layout change carries
// over here.
constexpr MessageTypeInfo kTypes[] = {
    QO_TYPE(MSG_LOGIN, CS, 0),
    QO_TYPE(MSG_LOGIN_ACK, SC, 0),
    QO_TYPE(MSG_HUB_LOGIN, CD, 0),
    QO_TYPE(MSG_HUB_LOGIN_ACK, DC, 0),
    QO_TYPE(MSG_HUB_LOGOUT, CD, 0),
    QO_TYPE(MSG_HUB_LOGOUT_ACK, DC, 0),
    QO_TYPE(MSG_DEVICE_UNBIND, SC | SD | CD, layout::DeviceUnbind::kMinPayload),
    QO_TYPE(MSG_CLIENT_READY, CS, 0),
    QO_TYPE(MSG_PING, CS, 0),
    QO_TYPE(MSG_PING_ACK, SC, 0),
    QO_TYPE(MSG_SERVER_PING, SC, 0),
    QO_TYPE(MSG_CONTROL_TRANSFER, DS, 0),
    QO_TYPE(MSG_CONTROL_TRANSFER_ACK, SD, layout::ControlTransferAck::kMinPayload),
    QO_TYPE(MSG_SERVER_PING_ACK, CS, 0),
    QO_TYPE(MSG_DEVICE_EVENT, SC, layout::DeviceEvent::kMinPayload),
    QO_TYPE(MSG_BULK_INTERRUPT_TRANSFER, DS, 0),
    QO_TYPE(MSG_BULK_INTERRUPT_TRANSFER_ACK, SD, 0),
    QO_TYPE(MSG_GET_PORT_STATUS, DS, 0),
    QO_TYPE(MSG_GET_PORT_STATUS_ACK, SD, 0),
    QO_TYPE(MSG_RESET_DEVICE, DS, 0),
    QO_TYPE(MSG_RESET_DEVICE_ACK, SD, 0),
    QO_TYPE(MSG_SERVER_NOTICE, SC, 0),
    QO_TYPE(MSG_USE_DEVICE, CS, 0),
    QO_TYPE(MSG_CLEAR_STALL, DS, 0),
    QO_TYPE(MSG_CLEAR_STALL_ACK, SD, 0),
    QO_TYPE(MSG_RESET_PIPE, DS, 0),
    QO_TYPE(MSG_RESET_PIPE_ACK, SD | CD, 0),
    QO_TYPE(MSG_ABORT_PIPE, DS, 0),
    QO_TYPE(MSG_ABORT_PIPE_ACK, SD | CD, 0),
    QO_TYPE(MSG_RELAY_32, SD, 0),
    QO_TYPE(MSG_RELAY_33, DS, 0),
    QO_TYPE(MSG_RELAY_34, SD, 0),
    QO_TYPE(MSG_STOP_USING_DEVICE, CS | DS, 0),
    QO_TYPE(MSG_ISO_TRANSFER, DS, 0),
    QO_TYPE(MSG_ISO_TRANSFER_ACK, SD | CD, 0),
    QO_TYPE(MSG_CONNECTION_CLOSED, kInsideClient, 0),
    QO_TYPE(MSG_DEVICE_BIND, SC | SD, layout::DeviceBind::kMinPayload),
    QO_TYPE(MSG_RENAME_SERVER, CS, 0),
    QO_TYPE(MSG_SERVER_CONFIG_CHANGED, SC, layout::ServerConfigChanged::kMinPayload),
    QO_TYPE(MSG_SET_DEVICE_NICKNAME, CS, 0),
    QO_TYPE(MSG_SERVER_MESSAGE, SC, layout::ServerMessage::kMinPayload),
    QO_TYPE(MSG_SET_DEBUG_LEVEL, CS | CD, 0),
    QO_TYPE(MSG_CUSTOM_EVENT, CS, 0),
    QO_TYPE(MSG_PORT_POWER, CS, 0),
    QO_TYPE(MSG_PORT_POWER_ACK, SC, layout::PortPowerAck::kMinPayload),
    QO_TYPE(MSG_RESET_PIPE_AND_CLEAR_STALL, DS, 0),
    QO_TYPE(MSG_RESET_PORT, DS, 0),
    QO_TYPE(MSG_DRIVER_COMMAND, CD, 0),
    QO_TYPE(MSG_DRIVER_PLATFORM_53, DC, 0),
    QO_TYPE(MSG_START_SERVER_ADMIN, CS, 0),
    QO_TYPE(MSG_SERVER_ADMIN_SCRIPT, SC, 0),
    QO_TYPE(MSG_REMOTE_EXEC, CS, 0),
    QO_TYPE(MSG_REMOTE_EXEC_RESPONSE, SC, 0),
    QO_TYPE(MSG_RELAY_59, DS, 0),
    QO_TYPE(MSG_RELAY_60, SD, 0),
    QO_TYPE(MSG_IGNORE_DEVICE, CS, 0),
    QO_TYPE(MSG_ADD_REVERSE_CLIENT, CS, 0),
    QO_TYPE(MSG_REMOVE_REVERSE_CLIENT, CS, 0),
    QO_TYPE(MSG_LIST_REVERSE_CLIENTS, CS, 0),
    QO_TYPE(MSG_LIST_REVERSE_CLIENTS_ACK, SC, 0),
    QO_TYPE(MSG_DEVICE_PASSWORD, CS, 0),
    QO_TYPE(MSG_DEVICE_PASSWORD_ACK, SC, 0),
    QO_TYPE(MSG_SET_ADMIN_PASSWORD, CS, 0),
    QO_TYPE(MSG_STREAMS_ENABLE, DS, 0),
    QO_TYPE(MSG_STREAMS_ENABLE_ACK, SD, 0),
    QO_TYPE(MSG_STREAMS_DISABLE, DS, 0),
    QO_TYPE(MSG_STREAMS_DISABLE_ACK, SD, 0),
    QO_TYPE(MSG_BULK_STREAM_TRANSFER, DS, 0),
    QO_TYPE(MSG_TOGGLE_LUMACAST, CS, 0),
    QO_TYPE(MSG_ISO_TRANSFER_PACKED_ACK, SC, layout::IsoTransferPackedAck::kMinPayload),
    QO_TYPE(MSG_ISO_TRANSFER_PACKED, DS, 0),
    QO_TYPE(MSG_LIST_IGNORED_DEVICES, CS, 0),
    QO_TYPE(MSG_LIST_IGNORED_DEVICES_ACK, SC, 0),
    QO_TYPE(MSG_UNIGNORE_DEVICE, CS, 0),
    QO_TYPE(MSG_GET_TIME_IN_USE, CS, 0),
    QO_TYPE(MSG_GET_TIME_IN_USE_ACK, SC, layout::GetTimeInUseAck::kMinPayload),
    QO_TYPE(MSG_CLAIM_PORT, CS, 0),
    QO_TYPE(MSG_RELEASE_PORT, CS, 0),
};

#undef QO_TYPE

// The table in type order, with a hole for each unused type.
constexpr std::array<int, kMessageTypeCount> buildIndex()
{
    std::array<int, kMessageTypeCount> index{};
    // The array starts out as zeros, and 0 is the valid position of the first entry, so unused
    // types need -1 to be told from it.
    for (int& i : index) i = -1;
    for (size_t i = 0; i < std::size(kTypes); ++i) index[kTypes[i].type] = static_cast<int>(i);
    return index;
}

constexpr auto kIndex = buildIndex();

constexpr bool tableIsOrderedAndComplete()
{
    // 43 and 44 have no entry either, although they are not named among the unused.
    constexpr uint8_t kUnused[] = {2, 8, 17, 43, 44, 58, 68};
    // Strictly rising types also rule out duplicates.
    for (size_t i = 1; i < std::size(kTypes); ++i)
        if (kTypes[i].type <= kTypes[i - 1].type) return false;
    for (uint8_t t : kUnused)
        if (kIndex[t] != -1) return false;
    // With distinct types, and the listed holes shown to be empty, matching counts prove that
    // nothing is missing: 78 entries and 7 holes make 85 types.
    return std::size(kTypes) + std::size(kUnused) == kMessageTypeCount;
}

static_assert(tableIsOrderedAndComplete(), "every type 0 to 84 but the unused ones, once, in order");
static_assert(kTypes[std::size(kTypes) - 1].type == MSG_RELEASE_PORT);

// Every type that the client reads from a server carries a server-to-client direction.
constexpr bool minimumsBelongToReadTypes()
{
    // Only entries with a minimum are examined; one with 0 passes whatever its directions are.
    for (const auto& t : kTypes)
        if (t.minPayload != 0 && !(t.directions & (kServerToClient | kServerToDriver))) return false;
    return true;
}

static_assert(minimumsBelongToReadTypes());

}  // namespace

std::optional<MessageTypeInfo> messageTypeInfo(uint8_t type)
{
    // The range test comes first because a type byte can be as high as 255, beyond the end of
    // kIndex.
    if (type >= kMessageTypeCount || kIndex[type] < 0) return std::nullopt;
    return kTypes[kIndex[type]];
}

const char* messageTypeName(uint8_t type)
{
    const auto info = messageTypeInfo(type);
    // Null for an unknown type, so a caller must test the result before printing it.
    return info ? info->name : nullptr;
}

bool hasMinimumPayload(const MessageHeader& msg)
{
    // An unknown type counts as too short. For MSG_DEVICE_EVENT, with its minimum of 226, a
    // payloadLength of 225 fails and 226 passes.
    const auto info = messageTypeInfo(msg.type);
    return info && msg.payloadLength >= info->minPayload;
}
