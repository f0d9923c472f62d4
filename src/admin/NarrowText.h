#pragma once

// Written as C++14: the registration of the script functions includes it.

#include <wx/string.h>

#include <string>

// The script's texts are narrow byte strings in this platform's code page, UTF-8; the
// toolkit's are wide. Bytes that are not UTF-8 give the empty text.
inline wxString fromNarrow(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

inline std::string toNarrow(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}
