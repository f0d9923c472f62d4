/*
 * Converts wxString text to UTF-8 and back one character at a time, so that a unit that cannot be
 * converted costs only itself. Both encoders run forEachCharacter, which joins surrogate pairs and
 * replaces what is no character, then pass each result to append; encodeForXml filters it through
 * xmlCarries first. The decoder checks the bytes itself and shares only the replacement character
 * with them. No state is kept between calls.
 */
#include "core/Utf8Text.h"

#include <cstdint>

namespace Utf8Text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(char32_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Expects a character that forEachCharacter has already put through its checks, so surrogates are
// not tested for again here.
bool xmlCarries(char32_t c)
{
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
    return c != 0xFFFE && c != 0xFFFF;
}

void append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The characters of text, a surrogate pair joined and every unit that is no character
// replaced.
template <class Visit>
void forEachCharacter(const wxString& text, Visit visit)
{
    const auto buffer = text.wc_str();
    const wchar_t* units = buffer;
    // The text's own length: it may hold zero characters.
    const size_t count = text.length();
    for (size_t i = 0; i < count; ++i) {
        char32_t c = static_cast<char32_t>(units[i]);
        if (isHighSurrogate(c) && i + 1 < count && isLowSurrogate(static_cast<char32_t>(units[i + 1]))) {
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00);
            ++i;
        }
        // A joined pair is at least 0x10000 by now, so only a surrogate left without its partner
        // matches the first two tests.
        if (isHighSurrogate(c) || isLowSurrogate(c) || c > 0x10FFFF) c = kReplacement;
        visit(c);
    }
}

bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

}  // namespace

std::string encode(const wxString& text)
{
    std::string out;
    out.reserve(text.length());
    forEachCharacter(text, [&](char32_t c) { append(out, c); });
    return out;
}

std::string encodeForXml(const wxString& text)
{
    std::string out;
    out.reserve(text.length());
    forEachCharacter(text, [&](char32_t c) { append(out, xmlCarries(c) ? c : kReplacement); });
    return out;
}

wxString decode(const char* bytes, size_t size, bool* valid)
{
    wxString text;
    text.reserve(size);
    bool clean = true;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            text += wxUniChar(lead);
            ++i;
            continue;
        }
        // The sequence's length and the range its second byte must lie in (RFC 3629).
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        char32_t c = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
        }
        size_t taken = 1;
        // A stray continuation byte, C0, C1 and F5 to FF leave length at 0: the loop is skipped
        // and that one byte is replaced.
        bool complete = length > 0;
        for (; complete && taken < length; ++taken) {
            if (i + taken >= size) {
                complete = false;
                break;
            }
            const unsigned char b = p[i + taken];
            const bool inRange = taken == 1 ? b >= low && b <= high : isContinuation(b);
            if (!inRange) {
                complete = false;
                break;
            }
            // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            c = (c << 6) | (b & 0x3F);
        }
        if (complete) {
            text += wxUniChar(static_cast<wxUint32>(c));
        } else {
            text += wxUniChar(static_cast<wxUint32>(kReplacement));
            clean = false;
        }
        // The byte that broke a sequence is not counted in taken, so it is read again as a lead
        // byte: E2 82 41 gives one U+FFFD and then "A". As taken is at least 1, the loop always
        // advances.
        i += taken;
    }
    if (valid) *valid = clean;
    return text;
}

}  // namespace Utf8Text
