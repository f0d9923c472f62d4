// Text a user or a server supplies: host and port typed for a hub, version texts from
// servers, hardware ids from the device tree, and language keys and codes looked up in the
// language table. None of them may crash or loop, whatever the bytes.
#include "core/SharedHelpers.h"
#include "core/Translation.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t half = size / 2;
    const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    const wxString first = wxString::FromUTF8(bytes.data(), half);
    const wxString second = wxString::FromUTF8(bytes.data() + half, size - half);

    wxString host;
    int32_t port = 0;
    parseHostPort(text, 7575, host, port);
    // The host is always a part of what was typed.
    if (text.find(host) == wxString::npos) std::abort();

    const bool less = versionLessThan(first, second);
    if (less && versionLessThan(second, first)) std::abort();

    const auto at = matchHardwareId(bytes);
    if (at && *at + 8 > size) std::abort();

    translate(first, LanguageTable, second);
    translate(first, second, "EN-US");
    translate(first, second, "");
    return 0;
}
