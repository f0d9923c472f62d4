/*
 * Table-driven checks of the UTF-8 conversions in both directions. Decoding is compared with the
 * expected text and with a validity flag. Encoding is run twice on each text, once plainly and
 * once for XML, and the plain bytes are then decoded again to show that they are well formed.
 */
#include "core/Utf8Text.h"
#include "support/AwkwardTexts.h"

#include <gtest/gtest.h>

namespace {

using qotest::textOfUnits;

TEST(Utf8Text, DecodingReplacesEachIllFormedSequenceAndKeepsTheRest)
{
    const wchar_t r = 0xFFFD;
    struct Case {
        const char* what;
        std::string bytes;
        wxString text;
        bool valid;
    };
    // A cut-off but possible prefix becomes one replacement: E2 82 before "A" gives r, 'A'. In E0
    // 80 AF the 80 cannot follow E0, so each of the three bytes is replaced. Literals are split
    // before "b" and "A" because a hex escape would swallow those letters as digits.
    const Case cases[] = {
        {"ASCII", "LIST", "LIST", true},
        {"the edges of each length",
         "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         textOfUnits({0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF}), true},
        {"a zero byte is a character", std::string("a\0b", 3), textOfUnits({'a', 0, 'b'}), true},
        {"a stray continuation byte",
         "a\x80"
         "b",
         textOfUnits({'a', r, 'b'}), false},
        {"a byte that never starts a sequence", "\xc0\xc1\xf5\xff", textOfUnits({r, r, r, r}), false},
        {"an overlong form", "\xe0\x80\xaf", textOfUnits({r, r, r}), false},
        {"an encoded surrogate", "\xed\xa0\x80z", textOfUnits({r, r, r, 'z'}), false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", textOfUnits({r, r, r, r}), false},
        {"a sequence cut short by another character",
         "\xe2\x82"
         "A",
         textOfUnits({r, 'A'}), false},
        {"a sequence cut short by the end", "ok\xf0\x9f\x98", textOfUnits({'o', 'k', r}), false},
        {"Latin-1 text", "Caf\xe9 cr\xe8me", textOfUnits({'C', 'a', 'f', r, ' ', 'c', 'r', r, 'm', 'e'}), false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected flag, so a decode that never writes it fails.
        bool valid = !c.valid;
        EXPECT_EQ(Utf8Text::decode(c.bytes, &valid), c.text) << c.what;
        EXPECT_EQ(valid, c.valid) << c.what;
    }
}

TEST(Utf8Text, EncodingNeverLosesMoreThanTheUnitThatIsNoCharacter)
{
    // U+FFFD in UTF-8.
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        const char* what;
        wxString text;
        std::string bytes;     // encode
        std::string xmlBytes;  // encodeForXml
    };
    // The pair D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, encoded as F0 9F 98
    // 80; reversed, each half is replaced alone.
    const Case cases[] = {
        {"plain text", "USE,hub.5", "USE,hub.5", "USE,hub.5"},
        {"controls, which only XML refuses", textOfUnits({'a', 0, 0x01, '\t', '\n', '\r', 0x7F}),
         std::string("a\0\x01\t\n\r\x7f", 7), "a" + r + r + "\t\n\r\x7f"},
        {"a surrogate pair is its character", textOfUnits({0xD83D, 0xDE00}), "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"surrogates in the wrong order", textOfUnits({0xDE00, 0xD83D, '!'}), r + r + "!", r + r + "!"},
        {"beyond U+10FFFF", textOfUnits({'x', 0x110000, 'y'}), "x" + r + "y", "x" + r + "y"},
        {"U+FFFE and U+FFFF", textOfUnits({0xFFFE, 0xFFFF}), "\xef\xbf\xbe\xef\xbf\xbf", r + r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8Text::encode(c.text), c.bytes) << c.what;
        EXPECT_EQ(Utf8Text::encodeForXml(c.text), c.xmlBytes) << c.what;
        bool valid = false;
        Utf8Text::decode(Utf8Text::encode(c.text), &valid);
        EXPECT_TRUE(valid) << c.what << ": the bytes are always well-formed UTF-8";
    }
}

}  // namespace
