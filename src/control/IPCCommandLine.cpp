/*
 * Splits the request once, in the constructor, and leaves the object unchanged afterwards. The
 * constructor trims the text, cuts it at each comma and derives the command from the first field,
 * so fields_ has at least one entry. The other members pick from that result or, as static
 * functions, convert a text without touching an object.
 */
#include "control/IPCCommandLine.h"

#include <climits>

namespace {

wxString trimmedCopy(const wxString& text)
{
    wxString copy(text);
    return copy.Trim(true).Trim(false);
}

bool isDigit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

IPCCommandLine::IPCCommandLine(const wxString& request) : trimmed_(trimmedCopy(request))
{
    wxString field;
    for (wxUniChar c : trimmed_) {
        if (c == ',') {
            fields_.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields_.push_back(field);
    // Commas at the end of the request produce no fields (but the command stays, even empty).
    while (fields_.size() > 1 && fields_.back().empty()) fields_.pop_back();
    command_ = trimmedCopy(fields_.front()).Upper();
}

wxString IPCCommandLine::argument(size_t n) const
{
    return n < fields_.size() ? fields_[n] : wxString();
}

wxString IPCCommandLine::restAfterComma(size_t n) const
{
    size_t start = 0;
    // Each pass moves start past one more comma: for "USE,Hub.5,a,b" and n = 2 it goes from 0 to 4
    // to 10, leaving "a,b".
    for (size_t i = 0; i < n; ++i) {
        const size_t comma = trimmed_.find(',', start);
        if (comma == wxString::npos) return wxString();
        start = comma + 1;
    }
    return trimmed_.Mid(start);
}

bool IPCCommandLine::parseBool(const wxString& text)
{
    return text == "TRUE" || text == "1";
}

long IPCCommandLine::parseInt(const wxString& text)
{
    auto it = text.begin();
    while (it != text.end() && (*it == ' ' || *it == '\t' || *it == '\n' || *it == '\r' || *it == '\v' || *it == '\f'))
        ++it;
    bool negative = false;
    if (it != text.end() && (*it == '+' || *it == '-')) {
        negative = *it == '-';
        ++it;
    }
    // Accumulated as a negative number, whose range is the larger one.
    long value = 0;
    for (; it != text.end() && isDigit(*it); ++it) {
        const long digit = static_cast<long>(*it - '0');
        // Division truncates towards zero, so this tells before the multiplication whether it
        // would overflow. A clamped value meets the test again at each further digit and stays
        // clamped.
        if (value < (LONG_MIN + digit) / 10) {
            value = LONG_MIN;
            continue;
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    return value == LONG_MIN ? LONG_MAX : -value;
}

bool IPCCommandLine::parseDigits(const wxString& text, uint64_t max, uint64_t& value)
{
    if (text.empty()) return false;
    uint64_t result = 0;
    for (wxUniChar c : text) {
        if (!isDigit(c)) return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying: with max 4294967295 and result 429496729, a digit 5 passes
        // and a 6 is refused.
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    // Written only on success; a refused text leaves the caller's value as it was.
    value = result;
    return true;
}

