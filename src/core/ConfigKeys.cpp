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

wxString autoShareAll()
{
    return "/AutoShare/All";
}

wxString autoShareServer(const wxString& server)
{
    return wxString::Format("/AutoShare/%s", keyText(server));
}

wxString autoShareDevicePort(const wxString& server, uint16_t idProduct, uint16_t idVendor, uint32_t address)
{
    return wxString::Format("/AutoShare/%s.%d.%d.%u", keyText(server), int(idProduct), int(idVendor), unsigned(address));
}

wxString autoShareDevice(const wxString& server, uint16_t idProduct, uint16_t idVendor)
{
    return wxString::Format("/AutoShare/%s.%d.%d", keyText(server), int(idProduct), int(idVendor));
}

wxString autoSharePort(const wxString& server, uint32_t address)
{
    return wxString::Format("/AutoShare/%s.%u", keyText(server), unsigned(address));
}

wxString eventHookDevicePort(const wxString& hook, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                             const wxString& server)
{
    return wxString::Format("/Events/%s.%04x.%04x.%u.%s", hook, unsigned(idVendor), unsigned(idProduct),
                            unsigned(address), keyText(server));
}

wxString eventHookDevice(const wxString& hook, uint16_t idVendor, uint16_t idProduct)
{
    return wxString::Format("/Events/%s.%04x.%04x", hook, unsigned(idVendor), unsigned(idProduct));
}

wxString eventHookServer(const wxString& hook, const wxString& server)
{
    return wxString::Format("/Events/%s.%s", hook, keyText(server));
}

}  // namespace ConfigKeys
