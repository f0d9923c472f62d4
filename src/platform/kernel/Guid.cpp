/*
 * Converts an identifier between its binary fields and 38-character braced text. Parsing checks
 * length and punctuation at fixed positions first, then reads the hex runs between them.
 */
#include "platform/kernel/Guid.h"

#include <cstdio>

#include "platform/kernel/KString.h"

namespace kernel {

std::u16string Guid::toString() const
{
    // The text takes 38 characters plus the terminator, so it fits whole.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return toKString(text);
}

namespace {

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos]; false when any is not a hex digit.
bool readHex(const std::u16string& text, size_t pos, int digits, uint32_t* value)
{
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int h = hexValue(text[pos + i]);
        if (h < 0) return false;
        // Four bits per digit, so eight digits fill the 32 bits exactly; "1f" gives 1, then 0x1f.
        v = (v << 4) | static_cast<uint32_t>(h);
    }
    *value = v;
    return true;
}

}  // namespace

bool parseGuid(const std::u16string& text, Guid* guid)
{
    // The length is tested first, which keeps the fixed indexes here and below inside the text.
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
        text[19] != u'-' || text[24] != u'-') {
        return false;
    }
    Guid g;
    uint32_t v;
    if (!readHex(text, 1, 8, &v)) return false;
    g.data1 = v;
    if (!readHex(text, 10, 4, &v)) return false;
    g.data2 = static_cast<uint16_t>(v);
    if (!readHex(text, 15, 4, &v)) return false;
    g.data3 = static_cast<uint16_t>(v);
    // Offsets of the byte pairs; the step from 22 to 25 passes over the dash at 24.
    static const size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, kByteAt[i], 2, &v)) return false;
        g.data4[i] = static_cast<uint8_t>(v);
    }
    *guid = g;
    return true;
}

}  // namespace kernel
