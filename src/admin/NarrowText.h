#pragma once

// Written as C++14: the registration of the script functions includes it.

#include <wx/strconv.h>
#include <wx/string.h>

#include <string>

// The script's texts are narrow byte strings in this platform's code page, UTF-8; the
// toolkit's are wide. A server's reply or a chosen file may hold bytes of an older code page
// that are not UTF-8: each such byte is kept as a character of its own (in the private use
// area) and turns back into the same byte, so that the rest of the text still shows and
// nothing of it is lost on the way back.
inline const wxMBConv& narrowConv()
{
    static const wxMBConvUTF8 conv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
    return conv;
}

inline wxString fromNarrow(const std::string& text)
{
    return wxString(text.data(), narrowConv(), text.size());
}

inline std::string toNarrow(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.mb_str(narrowConv());
    return std::string(bytes.data(), bytes.length());
}
