#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A message for the user (in the service: for the log).
class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& message, int32_t style) : message(message), style(style) {}

    wxString message;
    int32_t style = 0;  // the framework's message-box style flags
};
