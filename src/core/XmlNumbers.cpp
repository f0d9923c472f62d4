/*
 * Reads numbers from C strings and writes floats as text without consulting the locale. The two
 * integer readers share skipBlanksAndSign, gather digits in a 64-bit magnitude and apply the sign
 * last; they differ in what they do on overflow. The float functions rest on std::from_chars and
 * std::to_chars. A null text reads as 0 in each reader.
 */
#include "core/XmlNumbers.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace XmlNumbers {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Skips blanks and reads an optional sign; returns where the digits start.
const char* skipBlanksAndSign(const char* text, bool& negative)
{
    negative = false;
    while (isBlank(*text)) ++text;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    return text;
}

}  // namespace

uint32_t parseUnsigned32(const char* text)
{
    if (text == nullptr) return 0;
    bool negative = false;
    const char* digits = skipBlanksAndSign(text, negative);
    uint64_t magnitude = 0;
    for (; isDigit(*digits); ++digits) {
        magnitude = magnitude * 10 + uint64_t(*digits - '0');
        // Testing after every digit keeps the magnitude far below the 64-bit limit, however long
        // the digit string is.
        if (magnitude > UINT32_MAX) return 0;
    }
    const uint32_t value = uint32_t(magnitude);
    return negative ? uint32_t(0u - value) : value;
}

int32_t parseInt32(const char* text)
{
    if (text == nullptr) return 0;
    bool negative = false;
    const char* digits = skipBlanksAndSign(text, negative);
    // The negative limit is 2147483648, one more than the positive one, so "-2147483648" is read
    // exactly; the magnitude needs 64 bits to hold it.
    const int64_t limit = negative ? -int64_t(INT32_MIN) : int64_t(INT32_MAX);
    int64_t magnitude = 0;
    for (; isDigit(*digits); ++digits) {
        magnitude = magnitude * 10 + (*digits - '0');
        if (magnitude >= limit) {
            magnitude = limit;
            break;
        }
    }
    return int32_t(negative ? -magnitude : magnitude);
}

float parseFloat(const char* text)
{
    if (text == nullptr) return 0;
    while (isBlank(*text)) ++text;
    // std::from_chars takes no leading plus. It is skipped only before a digit or a point, so
    // "+-5" still reads as 0.
    if (*text == '+' && (isDigit(text[1]) || text[1] == '.')) ++text;
    double value = 0;
    const std::from_chars_result result = std::from_chars(text, text + std::strlen(text), value);
    if (result.ec != std::errc()) return 0;
    // Outside the range of float the value is infinite, as the conversion of the C runtime
    // makes it; the cast itself would be undefined.
    if (value > FLT_MAX) return INFINITY;
    if (value < -FLT_MAX) return -INFINITY;
    return float(value);
}

wxString formatFloat(float value)
{
    // The largest float has 39 digits before the point; with sign, point and six decimals that
    // makes 47 characters, which fit easily.
    char buffer[400];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, double(value), std::chars_format::fixed, 6);
    if (result.ec != std::errc()) return "0.000000";
    return wxString::FromAscii(buffer, size_t(result.ptr - buffer));
}

}  // namespace XmlNumbers
