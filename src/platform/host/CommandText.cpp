/*
 * Converts command arguments to numbers and bytes, and bytes back to hex text; the parsers return
 * false on bad input.
 */
#include "CommandText.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

bool parseNumber(const std::string& text, unsigned long max, unsigned long* value)
{
    // strtoul would accept "-1" and wrap it round to a huge value.
    if (text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtoul(text.c_str(), &end, 0);
    // Text left over, as in "12x", or an overflow reported through errno is refused.
    return errno == 0 && *end == '\0' && *value <= max;
}

bool parseHex(const std::string& text, std::vector<uint8_t>* bytes)
{
    if (text.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        char* end = nullptr;
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        // The first character needs its own test, because strtoul would accept " 5" or "+5" as a
        // pair.
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        bytes->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string hexText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

