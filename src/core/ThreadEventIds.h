/*
 * Keeps one list of the thread events from which both the id constants and their descriptions are
 * generated. The list macro applies whatever macro it is given as X to each row: the enum here
 * takes number and name, and ThreadEventIds.cpp expands the same list again into ThreadEventInfo
 * rows. A new event therefore needs one new row, placed so that the ids stay in ascending order,
 * or the build stops. Posters and handlers use the constants; code that holds only a number gets
 * its row or name through the lookup functions.
 */
#pragma once

#include <span>

// The ids of the thread events: every event that one part of the program posts for another
// carries one of these ids and one argument (see ThreadEventBus). The numbers are also what
// the service front end sends to the service, so they never change. Numbers missing from the
// list carry no event.

// What an event of an id carries.
enum class ThreadEventArgument {
    // The id alone is the message, as with EVT_REFRESH_LOOKUPS; ThreadEventBus::post makes such an
    // event.
    None,     // nothing
    // Posted with postInt and read with GetInt.
    Int,      // the event's integer (a connection id)
    // Posted with postString and read with GetString. A text inside a StringPayload, as for
    // EVT_CUSTOM_COMMAND, makes the id a Payload id instead, and its handler must use takePayload.
    Text,     // the event's text
    // Posted with postPayload, which stores a copy in the event, and read with takePayload. The
    // handler must ask for the class the poster used: on a mismatch it gets false and its output
    // object is unchanged.
    Payload,  // a payload object of the class named in the table
};

// X(id, name, argument, payload class or nullptr, handled by the service when the front end
// of a running service posts it)
#define QO_THREAD_EVENTS(X)                                                                \
    X(1, EVT_PORT_POWER, Payload, "PortPowerControlPayload", false)                        \
    X(2, EVT_CUSTOM_EVENT, Payload, "AddressConnIdStringPayload", false)                   \
    X(3, EVT_SET_CLIENT_HOOK, Payload, "AddressConnIdStringPayload", false)                \
    X(4, EVT_DEBUG_MODE_STOPPED, None, nullptr, false)                                     \
    X(5, EVT_DEBUG_MODE_REQUEST, None, nullptr, false)                                     \
    X(6, EVT_DRIVER_DEBUG_LEVEL, Payload, "SetDebugLevelPayload", false)                   \
    X(7, EVT_SERVER_DEBUG_LEVEL, Payload, "SetDebugLevelPayload", false)                   \
    X(8, EVT_STATUS_TEXT, Text, nullptr, false)                                            \
    X(10, EVT_APPLY_AUTOFIND, None, nullptr, false)                                        \
    X(12, EVT_SERVER_FOUND, Payload, "LookupStateChangePayload", false)                    \
    X(13, EVT_REFRESH_LOOKUPS, None, nullptr, false)                                       \
    X(14, EVT_CONNECTION_STATE, Payload, "ConnectionEvent", false)                         \
    X(15, EVT_DEVICE_STATE, Payload, "DeviceEvent", false)                                 \
    X(16, EVT_USE_DEVICE, Payload, "QualifiedAddressPayload", false)                       \
    X(17, EVT_STOP_USING_DEVICE, Payload, "QualifiedAddressPayload", true)                 \
    X(18, EVT_RENAME_SERVER, Payload, "RenameServerPayload", true)                         \
    X(20, EVT_LOOKUP_CONTROL, Payload, "LookupStateControlEvent", false)                   \
    X(21, EVT_MANUAL_HUB_ADD, Payload, "HostPortPayload", true)                            \
    X(22, EVT_MANUAL_HUB_REMOVE, Payload, "HostPortPayload", true)                         \
    X(23, EVT_LUMACAST_HUB_ADD, Payload, "StringPayload", true)                            \
    X(24, EVT_LUMACAST_HUB_REMOVE, Payload, "StringPayload", true)                         \
    X(25, EVT_SET_DEVICE_NICKNAME, Payload, "SetDeviceNicknamePayload", true)              \
    X(26, EVT_RENAME_DEVICE_REQUEST, Payload, "AddressConnIdStringPayload", false)         \
    X(27, EVT_MESSAGE_BOX_COALESCABLE, Payload, "MessageBoxEvent", false)                  \
    X(28, EVT_MESSAGE_BOX, Payload, "MessageBoxEvent", false)                              \
    X(29, EVT_APP_EXIT_REQUEST, Payload, "AppExitRequestPayload", false)                   \
    X(31, EVT_CLOSE_CONNECTION, Int, nullptr, false)                                       \
    X(32, EVT_SHUTDOWN_CONNECTIONS, None, nullptr, false)                                  \
    X(33, EVT_CONNECTIONS_CLOSED, None, nullptr, false)                                    \
    X(34, EVT_SHUTDOWN_FINISH, None, nullptr, false)                                       \
    X(35, EVT_SHUTDOWN_DRIVER, None, nullptr, false)                                       \
    X(36, EVT_SHOW_ABOUT, None, nullptr, false)                                            \
    X(37, EVT_SHOW_MAIN_WINDOW, None, nullptr, false)                                      \
    X(38, EVT_HIDE_MAIN_WINDOW, None, nullptr, false)                                      \
    X(39, EVT_SERVER_CONFIG_CHANGED, Payload, "ServerConfigChangedEvent", false)           \
    X(40, EVT_LOG_ITEM, Payload, "LogItemEvent", false)                                    \
    X(41, EVT_SHOW_LOG_VIEWER, None, nullptr, false)                                       \
    X(42, EVT_SHOW_STATISTICS, None, nullptr, false)                                       \
    X(43, EVT_CLEAR_LOG, None, nullptr, false)                                             \
    X(44, EVT_LOG_CLEARED, None, nullptr, false)                                           \
    X(45, EVT_LOG_SCROLL_TO_END, None, nullptr, false)                                     \
    X(46, EVT_BIND_ACK, Payload, "BindAckEvent", false)                                    \
    X(47, EVT_UNBIND_ACK, Payload, "UnbindAckEvent", false)                                \
    X(48, EVT_TOGGLE_AUTOFIND, None, nullptr, true)                                        \
    X(49, EVT_TOGGLE_AUTO_USE_ALL, None, nullptr, true)                                    \
    X(50, EVT_TOGGLE_AUTO_USE_HUB, Payload, "ToggleAutoUsePayload", true)                  \
    X(51, EVT_TOGGLE_AUTO_USE_DEVICE_PORT, Payload, "ToggleAutoUsePayload", true)          \
    X(52, EVT_TOGGLE_AUTO_USE_DEVICE, Payload, "ToggleAutoUsePayload", true)               \
    X(53, EVT_TOGGLE_AUTO_USE_PORT, Payload, "ToggleAutoUsePayload", true)                 \
    X(54, EVT_AUTO_USE_DEVICE_PORT_REQUEST, Payload, "QualifiedAddressPayload", false)     \
    X(55, EVT_AUTO_USE_DEVICE_REQUEST, Payload, "QualifiedAddressPayload", false)          \
    X(56, EVT_AUTO_USE_HUB_REQUEST, Text, nullptr, false)                                  \
    X(57, EVT_AUTO_USE_PORT_REQUEST, Payload, "QualifiedAddressPayload", false)            \
    X(58, EVT_USE_DEVICE_REQUEST, Payload, "QualifiedAddressPayload", true)                \
    X(59, EVT_STOP_USING_DEVICE_REQUEST, Payload, "QualifiedAddressPayload", true)         \
    X(60, EVT_TOGGLE_REVERSE_LOOKUP, None, nullptr, true)                                  \
    X(61, EVT_TOGGLE_SSL_REVERSE_LOOKUP, None, nullptr, true)                              \
    X(62, EVT_SYSTEM_SUSPEND, None, nullptr, false)                                        \
    X(63, EVT_CUSTOM_COMMAND, Payload, "StringPayload", true)                              \
    X(64, EVT_DRIVER_COMMAND, Text, nullptr, false)                                        \
    X(65, EVT_START_SERVER_ADMIN, Int, nullptr, false)                                     \
    X(66, EVT_SERVER_ADMIN_SCRIPT, Payload, "StartServerAdminPayload", false)              \
    X(67, EVT_REMOTE_EXEC, Payload, "EncryptedRequest", false)                             \
    X(68, EVT_REMOTE_EXEC_RESPONSE, Payload, "RemoteExecResponse", false)                  \
    X(71, EVT_SET_ADMIN_PASSWORD, Payload, "EncryptedRequest", false)                      \
    X(72, EVT_DEVICE_BUSY, Payload, "QualifiedAddressPayload", false)                      \
    X(73, EVT_IGNORE_DEVICE_REQUEST, Payload, "IgnoreDevicePayload", true)                 \
    X(74, EVT_IGNORE_DEVICE, Payload, "IgnoreDevicePayload", false)                        \
    X(75, EVT_ADD_REVERSE_CLIENT, Payload, "ReversePayload", true)                         \
    X(76, EVT_REMOVE_REVERSE_CLIENT, Payload, "ReversePayload", true)                      \
    X(77, EVT_LIST_REVERSE_CLIENTS, Payload, "StringPayload", false)                       \
    X(78, EVT_REVERSE_CLIENTS_LIST, Payload, "ListReverseClientsAckPayload", false)        \
    X(79, EVT_SET_TRACE, Text, nullptr, false)                                             \
    X(80, EVT_ASK_DEVICE_PASSWORD, Payload, "RequestDevicePasswordPayload", false)         \
    X(81, EVT_USE_DEVICE_WITH_PASSWORD, Payload, "AddressConnIdStringPayload", true)       \
    X(82, EVT_PRESAVED_PASSWORD, Payload, "AddressConnIdStringPayload", true)              \
    X(83, EVT_ASK_KEY_PASSWORD, Payload, "GetPasswordPayload", false)                      \
    X(84, EVT_CUSTOM_EVENT_REQUEST, Payload, "AddressConnIdStringPayload", true)           \
    X(85, EVT_RENAME_SERVER_BY_ADDRESS, Payload, "RenameServerByHostnamePortEvent", false) \
    X(86, EVT_CLEAR_AUTO_USE, Payload, "ClearAutoUsePayload", false)                       \
    X(87, EVT_STOP_USING_ALL, Payload, "StringPayload", false)                             \
    X(88, EVT_STOP_USING_ALL_LOCAL, None, nullptr, false)                                  \
    X(89, EVT_POWER_CYCLE_PORT, Payload, "QualifiedAddressPayload", false)                 \
    X(90, EVT_INSTALL_SERVICE_REQUEST, None, nullptr, true)                                \
    X(91, EVT_IPC_REQUEST, Payload, "IPCRequestPayload", false)                            \
    X(92, EVT_SERVER_HELLO, Int, nullptr, false)                                           \
    X(93, EVT_LATENCY_SAMPLE, Payload, "ConnectionLatencyStatisticPayload", false)         \
    X(95, EVT_TOGGLE_LUMACAST, Payload, "ToggleLumacastPayload", false)                    \
    X(96, EVT_START_MANUAL_LOOKUP, Int, nullptr, false)                                    \
    X(99, EVT_LUMACAST_DISABLE, None, nullptr, false)                                      \
    X(100, EVT_HOTKEYS_CHANGED, None, nullptr, false)                                      \
    X(101, EVT_SHOW_MANAGE_IGNORES, Payload, "AddressConnIdStringPayload", false)          \
    X(102, EVT_LIST_IGNORED_DEVICES, Payload, "AddressConnIdStringPayload", false)         \
    X(103, EVT_IGNORED_DEVICES_LIST, Text, nullptr, false)                                 \
    X(104, EVT_UNIGNORE_DEVICE, Payload, "AddressConnIdStringPayload", false)              \
    X(105, EVT_COM_PORT_ADDED, Payload, "ComPortAddedPayload", false)                      \
    X(106, EVT_DEVICE_COM_PORT, Payload, "AddressConnIdStringPayload", false)              \
    X(107, EVT_GET_TIME_IN_USE, Payload, "AddressConnIdStringPayload", false)              \
    X(108, EVT_TIME_IN_USE, Payload, "GetTimeInUseAckPayload", false)                      \
    X(109, EVT_PAUSE_CONNECTING, None, nullptr, false)                                     \
    X(110, EVT_RESUME_CONNECTING, None, nullptr, false)                                    \
    X(111, EVT_CLAIM_PORT, Payload, "QualifiedAddressPayload", false)                      \
    X(112, EVT_RELEASE_PORT, Payload, "QualifiedAddressPayload", false)                    \
    X(113, EVT_DRIVER_CHANNEL_ENDED, None, nullptr, false)

// The underlying type is int, the type in which the bus and the lookup functions take ids, and the
// enum is unscoped, so a constant such as EVT_DEVICE_STATE passes to them without a cast. The
// other way needs a cast, and a successful cast does not prove that the number has a row: 9 and 30
// can be held too. Test a number with threadEventInfo.
enum ThreadEventId : int {
// Keeps only the first two of the five columns, so the first row becomes EVT_PORT_POWER = 1. An
// enum would accept two names with one number; the strict order check in ThreadEventIds.cpp is
// what stops the build on such a duplicate.
#define QO_THREAD_EVENT_ID(id, name, argument, payloadClass, forwarded) name = id,
    // The comma after the last row is allowed in an enum, so no row needs special treatment. The
    // list macro stays defined after this because ThreadEventIds.cpp expands it again.
    QO_THREAD_EVENTS(QO_THREAD_EVENT_ID)
#undef QO_THREAD_EVENT_ID
};

// One row of the table, filled by position in ThreadEventIds.cpp: EVT_CLOSE_CONNECTION gives 31,
// its name, Int, nullptr and false. The order of the fields must match the initializer there. The
// rows are constants that live for the whole run, so pointers to them stay valid and callers never
// free them.
struct ThreadEventInfo {
    // Sort key of the table; threadEventInfo relies on it rising from row to row.
    int id;
    // Made from the constant's own spelling by the preprocessor, so renaming a constant also
    // changes what threadEventName returns.
    const char* name;  // "EVT_PORT_POWER"
    // The column must spell an enumerator exactly, because the expansion puts it behind
    // ThreadEventArgument::.
    ThreadEventArgument argument;
    // Plain text that the compiler does not compare with the class a poster really uses, so a
    // change of payload class must be made here as well as in posters and handlers. Test for
    // nullptr before using it as a string. Several ids share a class, so it does not identify the
    // event.
    const char* payloadClass;  // the class name for Payload ids, else nullptr
    // Set row by row and not to be inferred from the payload class: EVT_USE_DEVICE (16) has false
    // and EVT_STOP_USING_DEVICE (17) has true, though both carry a QualifiedAddressPayload.
    bool forwarded;            // the front end of a service sends it to the service
};

// Every id, in ascending order.
std::span<const ThreadEventInfo> allThreadEvents();

// The row of an id; nullptr for a number that carries no event.
const ThreadEventInfo* threadEventInfo(int id);

// The name of an id ("EVT_DEVICE_STATE"); "" for a number that carries no event.
const char* threadEventName(int id);
