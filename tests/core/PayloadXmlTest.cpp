/*
 * Checks how payload objects are written as one XML element and read back, and how reading treats
 * text that the writers here would not produce. A table built by samples() gives for each class a
 * factory, a filler and the exact expected text; the first three tests loop over it, so a row
 * added there is covered by all three. The round-trip tests compare payloads through their written
 * text, so they rest on the exact-text test, which pins what is written. The other tests build
 * single payloads by hand for number ranges, booleans, attribute order, refused input and float
 * formatting.
 */
#include "core/AddressConnIdStringPayload.h"
#include "core/ConnectionLatencyStatisticPayload.h"
#include "core/HostPortPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/PayloadXmlReader.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/ToggleLumacastPayload.h"
#include "core/XmlNumbers.h"
#include "support/AwkwardTexts.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace {

// Decodes the bytes as UTF-8 explicitly. The plain conversion from const char* to wxString uses
// the encoding of the current locale, which could garble the umlauts and Chinese characters below.
wxString utf8(const char* text)
{
    return wxString::FromUTF8(text);
}

// One sample of every class, with every field set away from its default.
struct Sample {
    const char* name;
    // A factory rather than an object, because the tests need several fresh instances per row: the
    // one that is written, the one that is read into and the expected one.
    std::function<std::unique_ptr<SerializablePayload>()> make;  // a default-constructed one
    // Puts the text into one string field, so that the tests can vary it. QualifiedAddressPayload
    // has no such field and ignores the text.
    std::function<void(SerializablePayload&, const wxString& text)> fill;
    // Handed to toXml at the time of writing. The row of ConnectionLatencyStatisticPayload has one
    // too, but its 93 does not appear in the golden text.
    int32_t eventId;
    const char* golden;  // toXml of the sample filled with the text "t"
};

// The cast is unchecked, so T must be the class that the maker of the same row creates.
template <class T>
T& as(SerializablePayload& payload)
{
    return static_cast<T&>(payload);
}

// Each call of the returned function builds a new object and hands its ownership to the caller as
// a pointer to the base class.
template <class T>
std::function<std::unique_ptr<SerializablePayload>()> maker()
{
    return [] { return std::make_unique<T>(); };
}

// The table is built on the first call and kept for the rest of the run, so the returned reference
// stays valid and the tests share one copy.
const std::vector<Sample>& samples()
{
    static const std::vector<Sample> all = {
        {"AddressConnIdStringPayload", maker<AddressConnIdStringPayload>(),
         [](SerializablePayload& p, const wxString& t) {
             // Both numbers are the largest of their width: 4294967295 is 2^32 - 1 and 65535 is
             // 2^16 - 1. A writer that took them for signed numbers of the same width would print
             // -1.
             as<AddressConnIdStringPayload>(p) = AddressConnIdStringPayload(4294967295u, 65535, t);
         },
         84,
         "<AddressConnIdStringPayload eventId=\"84\" address=\"4294967295\" connectionId=\"65535\" string=\"t\"/>\n"},
        {"ConnectionLatencyStatisticPayload", maker<ConnectionLatencyStatisticPayload>(),
         [](SerializablePayload& p, const wxString& t) {
             auto& q = as<ConnectionLatencyStatisticPayload>(p);
             q.connectionId = 3;
             // 12.5 has an exact binary form, so the expected 12.500000 involves no rounding.
             q.latency = 12.5f;
             q.connectionName = t;
         },
         93, "<ConnectionLatencyStatisticPayload connectionId=\"3\" latency=\"12.500000\" connectionName=\"t\"/>\n"},
        {"HostPortPayload", maker<HostPortPayload>(),
         [](SerializablePayload& p, const wxString& t) {
             auto& q = as<HostPortPayload>(p);
             q.host = t;
             // The lowest 32-bit number is written as a difference because 2147483648 does not fit
             // in an int, and a minus sign is applied after the literal is read.
             q.port = -2147483647 - 1;
         },
         21, "<HostPortPayload eventId=\"21\" host=\"t\" port=\"-2147483648\"/>\n"},
        {"IgnoreDevicePayload", maker<IgnoreDevicePayload>(),
         [](SerializablePayload& p, const wxString& t) {
             auto& q = as<IgnoreDevicePayload>(p);
             // Hexadecimal here but decimal in the text: 0x1234 is 4096 + 512 + 48 + 4 = 4660.
             q.idVendor = 0x1234;
             q.idProduct = 0xFFFF;
             q.connectionId = 9;
             q.deviceSerial = t;
             q.qualifyBySerial = true;
         },
         73,
         "<IgnoreDevicePayload eventId=\"73\" idVendor=\"4660\" idProduct=\"65535\" connectionId=\"9\" "
         "deviceSerial=\"t\" qualifyBySerial=\"true\"/>\n"},
        {"QualifiedAddressPayload", maker<QualifiedAddressPayload>(),
         [](SerializablePayload& p, const wxString&) {
             auto& q = as<QualifiedAddressPayload>(p);
             // This is 2147483649, above the largest signed 32-bit number, so the expected text
             // shows that the address is written unsigned.
             q.address = 0x80000001u;
             q.connectionId = 1;
         },
         58, "<QualifiedAddressPayload eventId=\"58\" address=\"2147483649\" connectionId=\"1\"/>\n"},
        {"RenameServerPayload", maker<RenameServerPayload>(),
         [](SerializablePayload& p, const wxString& t) {
             auto& q = as<RenameServerPayload>(p);
             q.serverSerial = "S1";
             q.serverName = t;
         },
         18, "<RenameServerPayload eventId=\"18\" serverSerial=\"S1\" serverName=\"t\"/>\n"},
        {"SetDeviceNicknamePayload", maker<SetDeviceNicknamePayload>(),
         [](SerializablePayload& p, const wxString& t) {
             auto& q = as<SetDeviceNicknamePayload>(p);
             // The four numbers differ, so two exchanged fields cannot give the expected text.
             q.address = 7;
             q.connectionId = 8;
             q.idVendor = 9;
             q.idProduct = 10;
             q.deviceSerial = "SN";
             q.nickname = t;
         },
         25,
         "<SetDeviceNicknamePayload eventId=\"25\" address=\"7\" connectionId=\"8\" idVendor=\"9\" idProduct=\"10\" "
         "deviceSerial=\"SN\" nickname=\"t\"/>\n"},
        {"StringPayload", maker<StringPayload>(),
         [](SerializablePayload& p, const wxString& t) { as<StringPayload>(p).string = t; }, 63,
         "<StringPayload eventId=\"63\" string=\"t\"/>\n"},
        {"ToggleAutoUsePayload", maker<ToggleAutoUsePayload>(),
         [](SerializablePayload& p, const wxString& t) {
             auto& q = as<ToggleAutoUsePayload>(p);
             q.serverSerial = "S";
             q.serverName = t;
             q.serverInterfaceName = "eth0";
             // Follows the attribute order of the golden text, where idProduct stands before
             // idVendor, the reverse of IgnoreDevicePayload.
             q.idProduct = 2;
             q.idVendor = 1;
             q.address = 3;
             q.connectionId = 4;
             // The largest value of 8 bits. It has to come out as the digits 255, not as a single
             // character.
             q.state = 255;
         },
         51,
         "<ToggleAutoUsePayload eventId=\"51\" serverSerial=\"S\" serverName=\"t\" serverInterfaceName=\"eth0\" "
         "idProduct=\"2\" idVendor=\"1\" address=\"3\" connectionId=\"4\" state=\"255\"/>\n"},
        {"ToggleLumacastPayload", maker<ToggleLumacastPayload>(),
         [](SerializablePayload& p, const wxString& t) {
             auto& q = as<ToggleLumacastPayload>(p);
             q.on = true;
             q.serverSerial = t;
         },
         95, "<ToggleLumacastPayload eventId=\"95\" serverSerial=\"t\" on=\"true\"/>\n"},
        {"ReversePayload", maker<ReversePayload>(),
         [](SerializablePayload& p, const wxString& t) {
             auto& q = as<ReversePayload>(p);
             q.serverSerial = "S";
             q.clientHost = t;
             q.clientPort = 17600;
         },
         75, "<ReversePayload eventId=\"75\" serverSerial=\"S\" clientHost=\"t\" clientPort=\"17600\"/>\n"},
    };
    return all;
}

// Pins the output character by character, including attribute order and the line feed after the
// element. A field missing from the writer would go unnoticed where two toXml results are
// compared, but not here.
TEST(PayloadXml, ExactTextOfEveryClass)
{
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.name);
        auto payload = sample.make();
        sample.fill(*payload, "t");
        EXPECT_EQ(payload->toXml(sample.eventId), sample.golden);
    }
}

// Writes a filled payload, reads the text into a fresh one and compares that with a third one,
// filled with the text expected after reading.
TEST(PayloadXml, EveryClassRoundTripsWithAwkwardTexts)
{
    struct Text {
        const char* what;
        wxString value;
        // Differs from value just in the row with line ends, where CR LF comes back as a single
        // LF.
        wxString readBack;
    };
    // The markup row holds ready-made references on purpose. The typed text &amp; must come back
    // as these five characters, so the writer has to escape the ampersand itself.
    const Text texts[] = {
        {"markup characters", "a\"b&c'd<e>f &amp; &#65;", "a\"b&c'd<e>f &amp; &#65;"},
        {"umlauts", utf8("Gerät für Müller"), utf8("Gerät für Müller")},
        {"Chinese nickname", utf8("打印机"), utf8("打印机")},
        {"line ends", "one\r\ntwo\nthree", "one\ntwo\nthree"},
        {"empty", "", ""},
        {"blanks around", "  padded  ", "  padded  "},
    };
    for (const Sample& sample : samples())
        for (const Text& text : texts) {
            SCOPED_TRACE(std::string(sample.name) + ": " + text.what);
            auto original = sample.make();
            sample.fill(*original, text.value);
            const wxString xml = original->toXml(sample.eventId);
            auto read = sample.make();
            // A failed read ends the test here and prints the text, because comparing the fields
            // afterwards would say nothing.
            ASSERT_TRUE(read->fromXml(xml)) << xml;
            // The original cannot serve as the expected value, since it still holds the text with
            // its line ends unchanged.
            auto expected = sample.make();
            sample.fill(*expected, text.readBack);
            // Every field is in the text, so equal texts mean equal fields.
            EXPECT_EQ(read->toXml(sample.eventId), expected->toXml(sample.eventId));
        }
}

// A forwarded nickname or server name may hold anything a user typed or a server sent; the
// element stays one that any XML reader takes.
TEST(PayloadXml, EveryClassWritesWellFormedXmlForAnyText)
{
    // Each awkward text brings its own readBack, which may differ from what was written, so the
    // expected payload is filled separately here too.
    for (const Sample& sample : samples())
        for (const qotest::AwkwardText& text : qotest::awkwardTexts()) {
            SCOPED_TRACE(std::string(sample.name) + ": " + text.what);
            auto original = sample.make();
            sample.fill(*original, text.written);
            const wxString xml = original->toXml(sample.eventId);
            // Reading back is not proof enough: fromXml also takes an undefined reference such as
            // &unknown;, as a later test shows, and a reader that follows the XML standard rejects
            // that.
            EXPECT_TRUE(qotest::strictlyWellFormed(xml.utf8_string())) << xml;
            auto read = sample.make();
            ASSERT_TRUE(read->fromXml(xml)) << xml;
            auto expected = sample.make();
            sample.fill(*expected, text.readBack);
            EXPECT_EQ(read->toXml(sample.eventId), expected->toXml(sample.eventId));
        }
}

// Looks at the fields directly, while the round-trip tests see them through toXml.
TEST(PayloadXml, FieldsReadBackOneByOne)
{
    AddressConnIdStringPayload read;
    ASSERT_TRUE(read.fromXml(AddressConnIdStringPayload(123456, 4321, utf8("«x»")).toXml(81)));
    EXPECT_EQ(read.address, 123456u);
    EXPECT_EQ(read.connectionId, 4321);
    EXPECT_EQ(read.string, utf8("«x»"));

    ConnectionLatencyStatisticPayload latency;
    // The name is left out of the input and comes back below as an empty attribute: a missing
    // string reads as empty and is still written.
    ASSERT_TRUE(latency.fromXml("<ConnectionLatencyStatisticPayload connectionId=\"2\" latency=\"0.1234567\"/>"));
    EXPECT_FLOAT_EQ(latency.latency, 0.1234567f);
    // Seven decimals go in and six come out: 0.1234567 is rounded to 0.123457, so writing a float
    // can lose digits.
    EXPECT_EQ(latency.toXml(93),
              "<ConnectionLatencyStatisticPayload connectionId=\"2\" latency=\"0.123457\" "
              "connectionName=\"\"/>\n");
}

// How the number fields read texts that no writer produces.
TEST(PayloadXml, NumberFieldsReadLenientlyIn32Bits)
{
    struct Case {
        const char* value;
        // The results are those of a number first held to the signed 32-bit range and then cut.
        // 4294967296 becomes 2147483647, which is 0x7FFFFFFF with the low 16 bits 65535;
        // -2147483649 becomes 0x80000000, whose low 16 bits are 0.
        uint16_t connectionId;  // the low 16 bits of a signed 32-bit number
        // Negative numbers wrap around: -1 gives 4294967295, and -2147483649 gives 4294967296 -
        // 2147483649 = 2147483647. Above 4294967295 the result is 0, not the largest value.
        uint32_t address;       // unsigned 32 bits, 0 when it does not fit
        int32_t port;           // signed 32 bits, held at the ends of the range
        // Cut from the same limited number as connectionId, so 256 gives 0 here but stays 256
        // there.
        uint8_t state;          // the low 8 bits
    };
    // The first row shows the widths: 70000 - 65536 = 4464 in 16 bits, and 70000 - 273 * 256 = 112
    // in 8 bits. Leading blanks and a sign are accepted, then digits up to the first other
    // character. So 12abc gives 12, 0x10 stops at the x and gives 0, and the blank after the sign
    // in "- 5" leaves no digits at all.
    const Case cases[] = {
        {"70000", 4464, 70000, 70000, 112},
        {"12abc", 12, 12, 12, 12},
        {"abc", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"  +42", 42, 42, 42, 42},
        {"\t\n 7", 7, 7, 7, 7},
        {"-1", 65535, 4294967295u, -1, 255},
        {"4294967295", 65535, 4294967295u, 2147483647, 255},
        {"4294967296", 65535, 0, 2147483647, 255},
        {"99999999999999999999", 65535, 0, 2147483647, 255},
        {"-2147483649", 0, 2147483647u, -2147483647 - 1, 0},
        {"-4294967296", 0, 0, -2147483647 - 1, 0},
        {"0x10", 0, 0, 0, 0},
        {"256", 256, 256, 256, 0},
        {"- 5", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The value goes into the markup unescaped below, so a case added to the table must not
        // contain a quote, an ampersand or a less-than sign.
        const wxString value = wxString::FromUTF8(c.value);
        // The same text is read through three classes, because it takes all three to cover the
        // four number types of the table.
        QualifiedAddressPayload address;
        ASSERT_TRUE(
            address.fromXml("<QualifiedAddressPayload address=\"" + value + "\" connectionId=\"" + value + "\"/>"));
        EXPECT_EQ(address.address, c.address);
        EXPECT_EQ(address.connectionId, c.connectionId);
        HostPortPayload host;
        ASSERT_TRUE(host.fromXml("<HostPortPayload port=\"" + value + "\"/>"));
        EXPECT_EQ(host.port, c.port);
        ToggleAutoUsePayload toggle;
        ASSERT_TRUE(toggle.fromXml("<ToggleAutoUsePayload state=\"" + value + "\"/>"));
        EXPECT_EQ(toggle.state, c.state);
    }
}

TEST(PayloadXml, BooleansAreTrueOnlyForTheWordTrue)
{
    // These are pieces of markup rather than values, so that the last case can leave the attribute
    // out altogether.
    const std::pair<const char*, bool> cases[] = {
        {"on=\"true\"", true}, {"on=\"True\"", false},  {"on=\"TRUE\"", false},
        {"on=\"1\"", false},   {"on=\" true\"", false}, {"on=\"\"", false},
        {"", false},
    };
    for (const auto& [attribute, expected] : cases) {
        SCOPED_TRACE(attribute);
        ToggleLumacastPayload toggle;
        // Starts from the opposite of the expected value, so the test fails if fromXml leaves the
        // field alone. This matters most for the missing attribute, which must give false.
        toggle.on = !expected;
        ASSERT_TRUE(toggle.fromXml(wxString("<ToggleLumacastPayload ") + attribute + "/>"));
        EXPECT_EQ(toggle.on, expected);
    }
}

TEST(PayloadXml, MissingExtraAndReorderedAttributes)
{
    QualifiedAddressPayload onlyId;
    // Set away from zero first: a missing attribute has to reset its field to 0, not keep the old
    // value.
    onlyId.address = 5;
    onlyId.connectionId = 6;
    ASSERT_TRUE(onlyId.fromXml("<QualifiedAddressPayload eventId=\"16\"/>"));
    EXPECT_EQ(onlyId.address, 0u);
    EXPECT_EQ(onlyId.connectionId, 0);

    // The second text has another element name, another attribute order, an unknown attribute and
    // a separate end tag. Equal results show that attributes are looked up by exact name, as
    // NICKNAME does not count as nickname, and that the element name is not checked.
    SetDeviceNicknamePayload canonical, shuffled;
    ASSERT_TRUE(
        canonical.fromXml("<SetDeviceNicknamePayload eventId=\"25\" address=\"1\" connectionId=\"2\" "
                          "idVendor=\"3\" idProduct=\"4\" deviceSerial=\"s\" nickname=\"n\"/>"));
    ASSERT_TRUE(
        shuffled.fromXml("<Anything nickname=\"n\" extra=\"x\" idProduct=\"4\" NICKNAME=\"no\" "
                         "deviceSerial=\"s\" idVendor=\"3\" connectionId=\"2\" address=\"1\"></Anything>"));
    EXPECT_EQ(shuffled.toXml(25), canonical.toXml(25));

    // The first element is read, whatever comes around it.
    StringPayload text;
    // The nested element has a string attribute of its own, which must not replace that of its
    // parent.
    ASSERT_TRUE(
        text.fromXml("<?xml version=\"1.0\"?><!-- c --><StringPayload string=\"a\"><x string=\"b\"/>"
                     "</StringPayload>"));
    EXPECT_EQ(text.string, "a");
}

TEST(PayloadXml, MalformedOrHostileTextIsRefusedAndChangesNothing)
{
    // These are 20000 start tags without an end tag, so the text is malformed as well as deep. A
    // parser that goes one call deeper per level needs a limit to get through it.
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    std::string wide = "<StringPayload";
    // The names a0 to a4999 are all different, because a repeated attribute is refused, as the
    // entry with two string attributes shows.
    for (int i = 0; i < 5000; ++i) wide += " a" + std::to_string(i) + "=\"x\"";
    wide += " string=\"wide\"";  // well-formed: read, not refused
    // std::string with an explicit length keeps the zero byte inside the last entry, where a plain
    // literal would end.
    const std::string refused[] = {
        "",
        "not xml at all",
        "<!-- only a comment -->",
        "<StringPayload string=\"x\"",
        "<StringPayload string=\"x>",
        "<StringPayload string=x/>",
        "<StringPayload string=\"a\" string=\"b\"/>",
        "<StringPayload></Other>",
        deep,
        std::string("<StringPayload string=\"a\0b\"/>", 30),
    };
    for (const std::string& text : refused) {
        // Shortened for the failure message, as the deep text alone has 60000 characters.
        SCOPED_TRACE(text.substr(0, 60));
        ToggleAutoUsePayload toggle;
        // These values differ from what an empty read would leave, so a reader that cleared or
        // filled fields before it met the error would change the text compared below.
        toggle.serverSerial = "kept";
        toggle.address = 77;
        toggle.state = 3;
        const wxString before = toggle.toXml(50);
        // The size is passed along so that the zero byte in the last entry does not end the text
        // early.
        EXPECT_FALSE(toggle.fromXml(wxString::FromUTF8(text.data(), text.size())));
        EXPECT_EQ(toggle.toXml(50), before);
    }
    StringPayload text;
    // A large number of attributes is no reason to refuse the text, and the one that follows the
    // 5000 others is still found.
    EXPECT_TRUE(text.fromXml(wide + "/>"));
    EXPECT_EQ(text.string, "wide");

    // Character references beyond Unicode or to surrogates are the parser's to keep or drop;
    // what comes out is text, never a crash.
    for (const char* reference : {"&#xFFFFFFFFF;", "&#xD800;", "&#0;", "&#99999999999999999999;", "&unknown;"}) {
        SCOPED_TRACE(reference);
        StringPayload odd;
        EXPECT_TRUE(odd.fromXml(wxString("<StringPayload string=\"") + reference + "\"/>"));
    }
}

TEST(PayloadXml, ReaderGivesTheElementAndEventIdToTheCallerThatRebuildsAnEvent)
{
    PayloadXmlReader reader;
    ASSERT_TRUE(reader.parse(QualifiedAddressPayload().toXml(58)));
    EXPECT_EQ(reader.elementName(), "QualifiedAddressPayload");
    // fromXml reports just whether it worked, so a caller that needs the event id has to ask the
    // reader for it.
    EXPECT_EQ(reader.int32("eventId"), 58);
    // The same reader is used again, which shows that a failed parse also clears the name left by
    // the successful one before it.
    EXPECT_FALSE(reader.parse("<broken"));
    EXPECT_EQ(reader.elementName(), "");
}

TEST(PayloadXml, LatencySampleHasNoEventIdAndLumacastElementIsClosed)
{
    ConnectionLatencyStatisticPayload sample;
    // Two different ids give the same text, so the id has no influence on it at all.
    EXPECT_EQ(sample.toXml(93), sample.toXml(-5));
    EXPECT_EQ(sample.toXml(93).Find("eventId"), wxNOT_FOUND);

    ToggleLumacastPayload lumacast;
    lumacast.serverSerial = "S";
    const wxString xml = lumacast.toXml(95);
    EXPECT_TRUE(xml.EndsWith("/>\n"));
    ToggleLumacastPayload back;
    // Set to true so that the false expected below must come from reading.
    back.on = true;
    ASSERT_TRUE(back.fromXml(xml));
    EXPECT_FALSE(back.on);
    EXPECT_EQ(back.serverSerial, "S");
}

TEST(XmlNumbers, FloatsAreWrittenWithSixDigitsAndAPoint)
{
    EXPECT_EQ(XmlNumbers::formatFloat(0), "0.000000");
    EXPECT_EQ(XmlNumbers::formatFloat(-3.25f), "-3.250000");
    // 1e10 is exact as a float, because 10^10 is 2^10 * 9765625 and that factor fits into 24 bits.
    // Other large numbers could show stray digits.
    EXPECT_EQ(XmlNumbers::formatFloat(1e10f), "10000000000.000000");
    // The blank and the plus sign are skipped and reading stops at the m, so a unit behind the
    // number does no harm.
    EXPECT_FLOAT_EQ(XmlNumbers::parseFloat(" +2.5ms"), 2.5f);
    EXPECT_FLOAT_EQ(XmlNumbers::parseFloat("-1e3"), -1000.0f);
    EXPECT_EQ(XmlNumbers::parseFloat("x"), 0.0f);
    EXPECT_EQ(XmlNumbers::parseFloat(""), 0.0f);
    // 1e300 lies far above the largest float, about 3.4e38, and becomes infinity. The signed
    // 32-bit fields are held at the end of their range instead.
    EXPECT_TRUE(std::isinf(XmlNumbers::parseFloat("1e300")));
}

}  // namespace
