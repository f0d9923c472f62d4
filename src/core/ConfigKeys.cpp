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

wxString autoShareAll()
{
    return "/AutoShare/All";
}

wxString autoShareServer(const wxString& server)
{
    return wxString::Format("/AutoShare/%s", server);
}

wxString autoShareDevicePort(const wxString& server, uint16_t idProduct, uint16_t idVendor, uint32_t address)
{
    return wxString::Format("/AutoShare/%s.%d.%d.%u", server, int(idProduct), int(idVendor), unsigned(address));
}

wxString autoShareDevice(const wxString& server, uint16_t idProduct, uint16_t idVendor)
{
    return wxString::Format("/AutoShare/%s.%d.%d", server, int(idProduct), int(idVendor));
}

wxString autoSharePort(const wxString& server, uint32_t address)
{
    return wxString::Format("/AutoShare/%s.%u", server, unsigned(address));
}

wxString eventHookDevicePort(const wxString& hook, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                             const wxString& server)
{
    return wxString::Format("/Events/%s.%04x.%04x.%u.%s", hook, unsigned(idVendor), unsigned(idProduct),
                            unsigned(address), server);
}

wxString eventHookDevice(const wxString& hook, uint16_t idVendor, uint16_t idProduct)
{
    return wxString::Format("/Events/%s.%04x.%04x", hook, unsigned(idVendor), unsigned(idProduct));
}

wxString eventHookServer(const wxString& hook, const wxString& server)
{
    return wxString::Format("/Events/%s.%s", hook, server);
}

}  // namespace ConfigKeys
