#pragma once

#include <wx/string.h>

// The client end of the pipe: sends one request to the running instance and reads its reply.
// True when a reply was read (reply holds it); false when the exchange failed, with a text
// beginning "ERROR: " in error. Blocks until the reply arrives.
bool sendIPCCommand(const wxString& command, wxString& reply, wxString& error);
