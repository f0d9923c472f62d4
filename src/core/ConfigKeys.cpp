#include "core/ConfigKeys.h"

namespace ConfigKeys {

namespace {

constexpr const char* fallbackText(bool value)
{
    return value ? "1" : "0";
}
constexpr const char* fallbackText(const char* value)
{
    return value;
}

// Numbers are spelled out once more as text by the preprocessor, so the table needs no
// formatting at run time.
#define QO_FALLBACK_TEXT_Bool(fallback) fallbackText(fallback)
#define QO_FALLBACK_TEXT_Long(fallback) #fallback
#define QO_FALLBACK_TEXT_Int(fallback) #fallback
#define QO_FALLBACK_TEXT_Text(fallback) fallbackText(fallback)
#define QO_CONFIG_ENTRY(name, path, type, cxx, fallback) \
    Entry{path, ConfigType::type, QO_FALLBACK_TEXT_##type(fallback)},

constexpr Entry kEntries[] = {QO_CONFIG_KEYS(QO_CONFIG_ENTRY)};

#undef QO_CONFIG_ENTRY

}  // namespace

std::span<const Entry> all()
{
    return kEntries;
}

wxString keyText(const wxString& text)
{
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text) {
        const wxUint32 code = c.GetValue();
        if (c == '/' || c == '%' || code < 0x20 || code == 0x7F)
            out += wxString::Format("%%%02X", unsigned(code));
        else
            out += c;
    }
    return out;
}

namespace {

bool isAsciiDigit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(wxUniChar c)
{
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `text` ends with "." and decimal digits: the shape of the numbers a switch key puts
// after the server's name.
bool endsWithNumberField(const wxString& text)
{
    size_t digits = 0;
    while (digits < text.length() && isAsciiDigit(text[text.length() - 1 - digits])) ++digits;
    return digits > 0 && digits < text.length() && text[text.length() - 1 - digits] == '.';
}

// Whether `text` begins with two fields of four hexadecimal digits, the vendor and product ids
// that a device's hook key puts before the server's name.
bool beginsWithDeviceIds(const wxString& text)
{
    if (text.length() < 9 || text[4] != '.' || (text.length() > 9 && text[9] != '.')) return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 7, 8})
        if (!isHexDigit(text[i])) return false;
    return true;
}

wxString withDotsEncoded(wxString text)
{
    text.Replace(".", "%2E");
    return text;
}

// The server's part of a switch key. Names and numbers are joined with ".", and keys compare
// without regard to case, so a server called "Hub.7" would otherwise own the port switch of
// port 7 of "Hub" (and "Hub.7" the other way round), one called "All" the switch of every
// device: the dots of such a name are encoded, and the first letter of "All". Other names
// keep the key they always had.
wxString switchKeyText(const wxString& server)
{
    wxString text = keyText(server);
    if (endsWithNumberField(text))
        text = withDotsEncoded(text);
    else if (text.IsSameAs("All", false))
        text = wxString::Format("%%%02X", unsigned(text[0].GetValue())) + text.Mid(1);
    // The file refuses to write a name that begins with "!".
    if (text.StartsWith("!")) text = "%21" + text.Mid(1);
    return text;
}

// The server's part of a key when it ends the entry's name: the file cuts the blanks at the
// end of a name when it reads it back, so a switch of "Hub " would belong to "Hub" after a
// restart. Those blanks are encoded.
wxString atNameEnd(const wxString& text)
{
    size_t kept = text.length();
    while (kept > 0 && text[kept - 1] == ' ') --kept;
    wxString out = text.Left(kept);
    for (size_t i = kept; i < text.length(); ++i) out += "%20";
    return out;
}

}  // namespace

// A server called "0403.6001" would own the hooks of that device kind, one called
// "0403.6001.3.Hub" those of that device on "Hub".
wxString hookServerText(const wxString& server)
{
    const wxString text = keyText(server);
    return atNameEnd(beginsWithDeviceIds(text) ? withDotsEncoded(text) : text);
}

wxString autoShareAll()
{
    return "/AutoShare/All";
}

wxString autoShareServer(const wxString& server)
{
    const wxString text = atNameEnd(switchKeyText(server));
    // A name of "." or ".." is a group's, not an entry's.
    return "/AutoShare/" + (text == "." || text == ".." ? withDotsEncoded(text) : text);
}

wxString autoShareDevicePort(const wxString& server, uint16_t idProduct, uint16_t idVendor, uint32_t address)
{
    return wxString::Format("/AutoShare/%s.%d.%d.%u", switchKeyText(server), int(idProduct), int(idVendor),
                            unsigned(address));
}

wxString autoShareDevice(const wxString& server, uint16_t idProduct, uint16_t idVendor)
{
    return wxString::Format("/AutoShare/%s.%d.%d", switchKeyText(server), int(idProduct), int(idVendor));
}

wxString autoSharePort(const wxString& server, uint32_t address)
{
    return wxString::Format("/AutoShare/%s.%u", switchKeyText(server), unsigned(address));
}

wxString eventHookDevicePort(const wxString& hook, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                             const wxString& server)
{
    return wxString::Format("/Events/%s.%04x.%04x.%u.%s", hook, unsigned(idVendor), unsigned(idProduct),
                            unsigned(address), hookServerText(server));
}

wxString eventHookDevice(const wxString& hook, uint16_t idVendor, uint16_t idProduct)
{
    return wxString::Format("/Events/%s.%04x.%04x", hook, unsigned(idVendor), unsigned(idProduct));
}

wxString eventHookServer(const wxString& hook, const wxString& server)
{
    return wxString::Format("/Events/%s.%s", hook, hookServerText(server));
}

}  // namespace ConfigKeys
