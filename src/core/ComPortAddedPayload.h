#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A serial port has appeared below the virtual host controller.
class ComPortAddedPayload : public wxObject {
public:
    ComPortAddedPayload() = default;
    ComPortAddedPayload(const wxString& portName, uint16_t address) : portName(portName), address(address) {}

    wxString portName;     // the port's registered name
    uint16_t address = 0;  // the low 16 bits of the bus address of the port's device node
};
