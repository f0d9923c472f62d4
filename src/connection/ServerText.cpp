#include "connection/ServerText.h"

#include <wx/strconv.h>

namespace {

wxString fromLatin1(const std::string& bytes)
{
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

}  // namespace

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
