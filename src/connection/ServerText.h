#pragma once

#include <wx/string.h>
#include <string>

// Texts that servers send. Most are UTF-8; a few (the notice, the server message, the second
// text of a settings change) are in the 8-bit code page of the system the server runs on,
// which for the servers this client meets is Windows-1252.

// UTF-8 bytes as a text; bytes that are not UTF-8 are taken one by one as Latin-1, so that
// nothing is lost.
wxString fromServerUtf8(const std::string& bytes);

// Windows-1252 bytes as a text; the five bytes that code page leaves undefined make the whole
// text be taken one by one as Latin-1.
wxString fromServerCodePage(const std::string& bytes);
