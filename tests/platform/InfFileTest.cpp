// The INF reader: what a driver package of ours and a minimal one yield, and a clear error
// (never a crash) for each kind of malformed input.

#include "platform/win32/InfFile.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestMachine.h"

namespace {

using platform::InfFile;
using platform::parseInf;

// A small package with one model, one service and strings; pieces are replaced per case.
const std::string kMinimal =
    "[Version]\n"
    "Signature=\"$Windows NT$\"\n"
    "Class=USB\n"
    "ClassGuid={36fc9e60-c465-11cf-8056-444553540000}\n"
    "Provider=%Mfg%\n"
    "DriverVer=01/02/2020,1.2.3.4\n"
    "[Manufacturer]\n"
    "%Mfg%=Models\n"
    "[Models]\n"
    "%Desc%=Dev_Install, ROOT\\DEV, USB\\Class_09\n"
    "[Dev_Install]\n"
    "[Dev_Install.Services]\n"
    "AddService=dev,2,Dev_Service\n"
    "[Dev_Service]\n"
    "ServiceBinary=%12%\\dev.sys\n"
    "StartType=0x3\n"
    "ErrorControl=1\n"
    "[Strings]\n"
    "Mfg=\"Maker, Inc.\"\n"
    "Desc=\"A device\" ; a comment\n";

// Returns the small package with the first occurrence of a piece exchanged; an empty replacement
// removes it. A piece that is not found fails the test and leaves the text as it was, so a case
// cannot pass unnoticed after kMinimal has been edited.
std::string replaced(const std::string& what, const std::string& with)
{
    std::string text = kMinimal;
    size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

TEST(InfFile, ReadsTheDriverPackagesOfTheBuild)
{
    struct Case {
        const char* file;
        const char* id;
        const char* driverVer;
        uint64_t version;
        const char* description;
    };
    for (const Case& c : {Case{"twhcd.inf", "ROOT\\TWHCD", "09/30/2017,21.40.45.937",
                               (21ull << 48) | (40ull << 32) | (45ull << 16) | 937, "Tarnwell USB Host Controller"},
                          Case{"twhub.inf", "USB\\TWHUB", "09/30/2017,21.40.45.953",
                               (21ull << 48) | (40ull << 32) | (45ull << 16) | 953, "Tarnwell USB Root Hub"}}) {
        SCOPED_TRACE(c.file);
        // QO_SOURCE_DIR must be set in the environment, since the path is built from it without a
        // check.
        std::string text =
            qotest::readFile(std::string(std::getenv("QO_SOURCE_DIR")) + "/src/windriver/package/" + c.file);
        InfFile inf;
        std::string error;
        ASSERT_TRUE(parseInf(text, &inf, &error)) << error;
        EXPECT_EQ(inf.driverVer, c.driverVer);
        EXPECT_EQ(inf.driverVersion, c.version);
        EXPECT_EQ(inf.driverDate, *platform::infDateToFileTime("09/30/2017"));
        EXPECT_EQ(inf.classGuid, "{36fc9e60-c465-11cf-8056-444553540000}");
        EXPECT_EQ(inf.provider, "Tarnwell");
        ASSERT_EQ(inf.models.size(), 1u);  // the x86 models only
        EXPECT_EQ(inf.models[0].description, c.description);
        EXPECT_EQ(inf.models[0].deviceIds, std::vector<std::string>{c.id});
        ASSERT_EQ(inf.services.size(), 1u);
        // Both file names have five characters before the dot, so twhcd.inf gives twhcd.sys, and
        // the section looked up below is twhcd_wdfsect.
        EXPECT_EQ(inf.services[0].binaryName, std::string(c.file).substr(0, 5) + ".sys");
        EXPECT_EQ(inf.services[0].startType, 3u);
        EXPECT_EQ(inf.services[0].errorControl, 1u);
        EXPECT_EQ(inf.services[0].loadOrderGroup, "Extended Base");
        // What means nothing here is still there.
        ASSERT_NE(inf.section(std::string(c.file).substr(0, 5) + "_wdfsect"), nullptr);
    }
}

TEST(InfFile, ReadsStringsQuotesCommentsAndContinuations)
{
    InfFile inf;
    std::string error;
    // The model line is split by a backslash at its end, and these two lines end in CR LF while
    // the rest of the text has LF alone. The blanks that begin the second line must not become
    // part of the id.
    ASSERT_TRUE(parseInf(replaced("%Desc%=Dev_Install, ROOT\\DEV, USB\\Class_09\n",
                                  "%Desc%=Dev_Install, \\\r\n   ROOT\\DEV, USB\\Class_09\r\n"),
                         &inf, &error))
        << error;
    // The comma stands inside quotes and so belongs to the string instead of separating values.
    // The token is used near the top although [Strings] comes last, so the order of the sections
    // must not matter.
    EXPECT_EQ(inf.provider, "Maker, Inc.");
    ASSERT_EQ(inf.models.size(), 1u);
    // The comment after the closing quote is dropped along with the blank before it.
    EXPECT_EQ(inf.models[0].description, "A device");
    EXPECT_EQ(inf.models[0].deviceIds, (std::vector<std::string>{"ROOT\\DEV", "USB\\Class_09"}));
    EXPECT_EQ(inf.services[0].name, "dev");
    // Written as 0x3 in the text: numbers may be hexadecimal.
    EXPECT_EQ(inf.services[0].startType, 3u);
}

TEST(InfFile, MalformedInputGivesAClearError)
{
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // a part of the message
    };
    const Case cases[] = {
        {"empty", "", "no [Version] section"},
        {"binary", std::string("\x7f" "ELF\0\1\2", 7), "NUL"},
        {"line before a section", "Signature=x\n" + kMinimal, "line 1: a line before the first section"},
        {"open header", replaced("[Manufacturer]", "[Manufacturer"), "line 7: a section header"},
        {"no signature", replaced("Signature=\"$Windows NT$\"\n", ""), "no Signature"},
        {"wrong signature", replaced("$Windows NT$", "$Linux$"), "line 2: unknown signature"},
        {"no DriverVer", replaced("DriverVer=01/02/2020,1.2.3.4\n", ""), "no DriverVer"},
        {"bad date", replaced("01/02/2020", "13/02/2020"), "line 6: DriverVer"},
        {"29 February of a common year", replaced("01/02/2020", "02/29/2019"), "DriverVer"},
        {"short version", replaced("1.2.3.4", "1.2.3"), "DriverVer"},
        {"version part too big", replaced("1.2.3.4", "1.2.3.65536"), "DriverVer"},
        {"no Manufacturer", replaced("[Manufacturer]\n%Mfg%=Models\n", ""), "no [Manufacturer]"},
        {"missing models section", replaced("%Mfg%=Models", "%Mfg%=Other"), "no models section [Other]"},
        {"model without id", replaced("%Desc%=Dev_Install, ROOT\\DEV, USB\\Class_09", "%Desc%=Dev_Install"),
         "a model without"},
        {"missing install section", replaced("[Dev_Install]\n", ""), "no install section"},
        {"missing service section", replaced("AddService=dev,2,Dev_Service", "AddService=dev,2,Nowhere"),
         "no service section [Nowhere]"},
        {"service without binary", replaced("ServiceBinary=%12%\\dev.sys\n", ""), "no ServiceBinary"},
        {"binary that is a folder", replaced("%12%\\dev.sys", "%12%\\.."), "no ServiceBinary"},
        {"unknown string", replaced("%Desc%=", "%Nope%="), "unknown string %Nope%"},
        {"unclosed string token", replaced("Provider=%Mfg%", "Provider=%Mfg"), "unknown string"},
        {"string without =", kMinimal + "Broken\n", "a string without"},
        {"start type not a number", replaced("StartType=0x3", "StartType=soon"), "are numbers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh result and message for each case, so that the text of an earlier error cannot
        // satisfy a later one.
        InfFile inf;
        std::string error;
        EXPECT_FALSE(parseInf(c.text, &inf, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(InfFile, DatesAndVersionsAsTheDriversAreCompared)
{
    // 1601-01-01 is file time 0; the Unix epoch is 11644473600 s later.
    EXPECT_EQ(*platform::infDateToFileTime("01/01/1601"), 0u);
    // File time counts steps of 100 ns, ten million to the second, hence the factor.
    EXPECT_EQ(*platform::infDateToFileTime("01/01/1970"), 11644473600ull * 10000000ull);
    // The two dates are neighbours across the end of a month, so they must lie exactly one day of
    // 86400 s apart.
    EXPECT_EQ(*platform::infDateToFileTime("10/01/2017") - *platform::infDateToFileTime("09/30/2017"),
              86400ull * 10000000ull);
    // 2000 is a leap year because 400 divides it; 1900, in the list below, is not, so its 29
    // February is refused.
    EXPECT_TRUE(platform::infDateToFileTime("02/29/2000"));
    // Besides wrong shapes, the list holds a month 0, a 31 September and a date before 1601, which
    // would lie below file time 0.
    for (const char* bad : {"", "1/2", "00/10/2017", "09/31/2017", "02/29/1900", "09/30/1600", "a/b/c", "09/30/2017/1"})
        EXPECT_FALSE(platform::infDateToFileTime(bad)) << bad;
    // The digit groups are the four parts in hexadecimal: 21 is 0x15, 40 is 0x28, 45 is 0x2D and
    // 937 is 0x3A9.
    EXPECT_EQ(*platform::infVersionToNumber("21.40.45.937"), 0x0015'0028'002D'03A9ull);
    // Exactly four parts of digits are needed: too few, too many, an empty part, a letter and a
    // sign are each refused.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1..3.4", "1.2.3.x", "-1.2.3.4"})
        EXPECT_FALSE(platform::infVersionToNumber(bad)) << bad;
}

}  // namespace
