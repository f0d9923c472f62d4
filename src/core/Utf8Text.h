#pragma once

#include <wx/string.h>
#include <cstddef>
#include <string>

// The program's texts as UTF-8 and back, for what crosses to other programs: the pipe's
// requests and replies and the XML documents written for them. The framework's own
// conversions give an empty result for a text that holds one unit they cannot convert, which
// loses the whole text; these never lose more than the unit itself, which becomes U+FFFD
// (the replacement character).
namespace Utf8Text {

// The UTF-8 form of text. A surrogate pair counts as the one character it stands for; a
// surrogate without its partner, or a value beyond U+10FFFF, becomes U+FFFD.
std::string encode(const wxString& text);

// As encode, and the characters that XML 1.0 cannot carry at all become U+FFFD too: the
// control characters other than tab, line feed and carriage return, U+FFFE and U+FFFF. What
// comes out can stand in any XML document once the markup characters are escaped.
std::string encodeForXml(const wxString& text);

// UTF-8 bytes as text. Every ill-formed sequence (a stray or missing continuation byte, an
// overlong form, an encoded surrogate, a value beyond U+10FFFF) becomes one U+FFFD, at most
// as many bytes as form the longest valid start of a sequence at a time. *valid, when given,
// tells whether the bytes held no such sequence.
wxString decode(const char* bytes, size_t size, bool* valid = nullptr);
inline wxString decode(const std::string& bytes, bool* valid = nullptr)
{
    return decode(bytes.data(), bytes.size(), valid);
}

}  // namespace Utf8Text
