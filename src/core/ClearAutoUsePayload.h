#pragma once

#include <wx/object.h>
#include <wx/string.h>

// Deletes auto-use switches.
class ClearAutoUsePayload : public wxObject {
public:
    ClearAutoUsePayload() = default;

    wxString pattern;  // "*": every auto-use switch
};
