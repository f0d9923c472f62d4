#pragma once

#include "core/PayloadTypes.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// The state of a connection event once its connection has closed.
constexpr int32_t kConnectionEventClosed = 8;

// The record of one server connection, sent each time its state or its server's data change.
class ConnectionEvent : public wxObject {
public:
    ConnectionEvent() = default;

    wxString serverName;     // from the login acknowledgement or a later settings change
    wxString interfaceName;  // the server's network interface (empty when not sent)
    wxString hostname;       // the server's host name as it reports it (empty when not sent)
    wxString host;           // the address text the transport uses for the server
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;  // the server offers remote administration
    int32_t port = 0;          // the transport's port
    bool error = false;        // the connection's error flag
    bool secure = false;       // the transport uses TLS
    uint16_t connectionId = 0;
    int32_t state = 0;  // 4 connecting, 1 connected, 3 logged in, kConnectionEventClosed
    TimeValue connectedTime = 0;
    Identifier uuid{};         // from the login acknowledgement; names this client's bindings
    Identifier transportId{};  // all zeros: nothing here sets it
    bool lumacastAvailable = false;
    bool lumacastEnabled = false;
    Identifier lumacastId{};
    uint32_t lumacastPin = 0;
    bool lumacastAuthorized = false;
};
