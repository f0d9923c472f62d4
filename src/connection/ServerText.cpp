#include "connection/ServerText.h"

#include <wx/strconv.h>

namespace {

wxString fromLatin1(const std::string& bytes)
{
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

// The length of bytes without a last character whose encoding is incomplete.
size_t withoutCutCharacter(const std::string& bytes)
{
    size_t start = bytes.size();
    while (start > 0 && bytes.size() - start < 3 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0) return bytes.size();
    const auto lead = static_cast<unsigned char>(bytes[start - 1]);
    if (lead < 0xC0) return bytes.size();
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return bytes.size() - (start - 1) < length ? start - 1 : bytes.size();
}

}  // namespace

wxString fromServerUtf8Field(const std::string& bytes, size_t width)
{
    if (width == 0 || bytes.size() + 1 < width) return fromServerUtf8(bytes);
    return fromServerUtf8(bytes.substr(0, withoutCutCharacter(bytes)));
}

wxString fromServerUtf8(const std::string& bytes)
{
    if (bytes.empty()) return {};
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty()) text = fromLatin1(bytes);
    return text;
}

wxString fromServerCodePage(const std::string& bytes)
{
    if (bytes.empty()) return {};
    // Made per call: a converter may keep state between calls, and texts come from several
    // connections' threads at once.
    const wxCSConv codePage(wxFONTENCODING_CP1252);
    wxString text(bytes.data(), codePage, bytes.size());
    if (text.empty()) text = fromLatin1(bytes);
    return text;
}
