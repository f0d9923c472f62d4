#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A new name for the server whose connection uses this host and port.
class RenameServerByHostnamePortEvent : public wxObject {
public:
    RenameServerByHostnamePortEvent() = default;

    wxString host;
    int32_t port = 0;
    wxString serverName;  // the new name
};
