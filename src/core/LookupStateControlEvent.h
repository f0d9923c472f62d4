#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// Starts, stops or refreshes one lookup service, or all.
class LookupStateControlEvent : public wxObject {
public:
    LookupStateControlEvent() = default;

    wxString serviceName;  // the lookup service's name; empty: every lookup service
    int32_t action = 0;    // 0 start, 1 stop, 2 refresh; other values are ignored
};
