#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A debug level for the kernel driver or a server.
class SetDebugLevelPayload : public wxObject {
public:
    SetDebugLevelPayload() = default;

    uint8_t level = 0;
    wxString text;
};
