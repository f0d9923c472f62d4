#pragma once

#include <wx/object.h>
#include <wx/string.h>

// A server's list of the client addresses it connects out to.
class ListReverseClientsAckPayload : public wxObject {
public:
    ListReverseClientsAckPayload() = default;

    wxString serverSerial;
    wxString clientList;  // as the server sent it
};
