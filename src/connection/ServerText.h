#pragma once

#include <wx/string.h>
#include <string>

// Texts that servers send. Most are UTF-8; a few (the notice, the server message, the second
// text of a settings change) are in the 8-bit code page of the system the server runs on,
// which for the servers this client meets is Windows-1252.

// UTF-8 bytes as a text; bytes that are not UTF-8 are taken one by one as Latin-1, so that
// nothing is lost.
wxString fromServerUtf8(const std::string& bytes);

// The UTF-8 text of a fixed-width field of width bytes (0: the message's rest). A text that
// reaches the field's end and stops inside a character was cut there by whoever wrote it (a
// nickname longer than its field, cut byte-wise): the piece of that character is dropped, and
// the rest reads as UTF-8 instead of the whole as Latin-1.
wxString fromServerUtf8Field(const std::string& bytes, size_t width);

// Windows-1252 bytes as a text; the five bytes that code page leaves undefined make the whole
// text be taken one by one as Latin-1.
wxString fromServerCodePage(const std::string& bytes);
