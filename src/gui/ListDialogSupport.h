#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

class wxDialog;
class wxWindow;

// Small pieces that the list dialogs share.

// The pieces of a comma-separated list: an empty piece between two commas stays, commas at
// the end add nothing, an empty text gives no pieces.
std::vector<wxString> splitCommaList(const wxString& text);

// The unsigned decimal number at the start of text (0 when it starts with no digit), read
// as the C runtime's string-to-integer conversion reads it; values beyond 32 bits saturate.
uint32_t leadingNumber(const wxString& text);

// An entry written back as "host:port": the host is the text before the last ':', the port
// the number after it; a text without ':' is all host and its own leading number is the port.
void splitAtLastColon(const wxString& entry, wxString& host, int32_t& port);

// Ends a dialog with the code, whether or not it runs modally.
void endDialog(wxDialog* dialog, int code);

// Asks the user for a text with OK and Cancel under the product's caption; returns the text
// as the box holds it when it closes, however it was closed.
wxString askForText(wxWindow* parent, const wxString& message, const wxString& initial);

// Posts an error message box with the text.
void postErrorMessage(const wxString& text);
