#pragma once

#include "core/PayloadTypes.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// The record of one device of one server.
class DeviceEvent : public wxObject {
public:
    DeviceEvent() = default;

    wxString vendor;  // manufacturer text
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;              // the server's address of the device
    uint16_t connectionId = 0;         // the connection that reported it
    uint8_t state = 0;                 // bit 0: present on the server; bit 1: some client uses it
    wxString serverSerial;             // copied from the connection
    wxString serverName;               // copied from the connection
    wxString serverInterfaceName;      // copied from the connection
    wxString deviceSerial;             // empty when the server does not send it
    Identifier connectionUUID{};       // the connection's uuid
    Identifier boundConnectionUUID{};  // the client that uses the device
    IPv4Bytes boundConnectionIp{};
    IPv6Bytes boundConnectionIp6{};  // zeros when not sent
    wxString boundClientHostname;    // empty when not sent
    wxString nickname;
    wxString clientId;  // the using client's id (empty when not sent)
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;  // the server asks clients not to show who uses it
};
