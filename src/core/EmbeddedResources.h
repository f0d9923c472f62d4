#pragma once

#include <string_view>
#include <wx/string.h>

// The window layouts, the language table and the images that the client carries inside the
// program; none of them is read from disk.
//
// Returns a new text the caller owns:
//  - for the text files ("UserInterface.xrc", "language.txt") the file decoded from UTF-8;
//  - for an image ("usb.png", ...) one character per byte, byte b becoming the character with
//    code b, zero bytes included, so the length is the file's size. Turn it back into bytes
//    with the same one-to-one mapping (ISO-8859-1) before handing it to an image reader;
//  - for any other name, a known name in another letter case included, the empty text.
// Decodes afresh on every call. Safe from any thread, and during static initialisation.
wxString getEmbeddedResource(const wxString& name);

// The same file's bytes as the program carries them (UTF-8 for the texts), without copying
// or decoding; the view stays valid for the life of the process. Empty for an unknown name,
// looked up as getEmbeddedResource does.
std::string_view getEmbeddedResourceBytes(std::string_view name);
