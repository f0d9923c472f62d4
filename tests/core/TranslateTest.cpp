#include "core/Translation.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Three sections in the shipped layout; ZH-CN and FR-FR lack keys that EN-US has. "\\n"
// and "\\t" are the table's two-character escapes.
const wxString kTable = wxString::FromUTF8(
    "EN-US\n"
    "HELLO\t\t\t=Hello\n"
    "HELLO_WORLD\t\t=Hello world\n"
    "SAY_HELLO\t\t=Say hello\n"
    "TWO_LINES\t\t=First\\nSecond\\n\\nFourth\n"
    "COLUMNS\t\t\t=Vendor\\tProduct\n"
    "PADDED\t\t  \t =Padded  \n"
    "EQUALS\t\t\t=a = b=c\n"
    "EMPTY\t\t\t=\n"
    "BROKEN\t\t\tno separator here\n"
    "AFTER_BROKEN\t\t=after\n"
    "ONLY_SOME\t\t=English only\n"
    "\n"
    "ZH-CN\n"
    "HELLO\t\t\t=\xE4\xBD\xA0\xE5\xA5\xBD\n"
    "TWO_LINES\t\t=\xE7\xAC\xAC\xE4\xB8\x80\\n\xE7\xAC\xAC\xE4\xBA\x8C\n"
    "\n"
    "FR-FR\n"
    "HELLO\t\t\t=Bonjour\n"
    "ONLY_SOME\t\t=Pas seulement en anglais\n"
    "LAST_LINE\t\t=no line feed");

struct Case {
    const char* language;
    const char* key;
    const char* expected;  // UTF-8
};

void PrintTo(const Case& c, std::ostream* os)
{
    std::string language = c.language;
    for (std::size_t at; (at = language.find('\n')) != std::string::npos;) language.replace(at, 1, "\\n");
    *os << "language \"" << language << "\" key \"" << c.key << "\"";
}

class TranslateTable : public ::testing::TestWithParam<Case> {};

TEST_P(TranslateTable, LooksUpTheKeyInTheLanguagesSection)
{
    const Case& c = GetParam();
    EXPECT_EQ(translate(c.key, kTable, c.language), wxString::FromUTF8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TranslateTable,
    ::testing::Values(
        Case{"EN-US", "HELLO", "Hello"}, Case{"ZH-CN", "HELLO", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        Case{"FR-FR", "HELLO", "Bonjour"},
        // Only the first "=" separates; the text is kept as it stands, trailing blanks too.
        Case{"EN-US", "EQUALS", "a = b=c"}, Case{"EN-US", "PADDED", "Padded  "}, Case{"EN-US", "EMPTY", ""},
        // A key never matches a longer key that begins or ends with it.
        Case{"EN-US", "HELLO_WORLD", "Hello world"}, Case{"EN-US", "SAY_HELLO", "Say hello"},
        Case{"EN-US", "HELL", "HELL"}, Case{"EN-US", "ELLO", "ELLO"}, Case{"EN-US", "HELLO_", "HELLO_"}));

INSTANTIATE_TEST_SUITE_P(
    LineBreaks, TranslateTable,
    ::testing::Values(Case{"EN-US", "TWO_LINES", "First\nSecond\n\nFourth"},
                      Case{"ZH-CN", "TWO_LINES", "\xE7\xAC\xAC\xE4\xB8\x80\n\xE7\xAC\xAC\xE4\xBA\x8C"},
                      // Backslash-t is for the reader that splits column headings.
                      Case{"EN-US", "COLUMNS", "Vendor\\tProduct"}));

INSTANTIATE_TEST_SUITE_P(
    MissingKeys, TranslateTable,
    ::testing::Values(Case{"EN-US", "NOT_THERE", "NOT_THERE"}, Case{"ZH-CN", "NOT_THERE", "NOT_THERE"},
                      Case{"FR-FR", "NOT_THERE", "NOT_THERE"},
                      // Absent from its own section: the English text, never the text of the
                      // section after it.
                      Case{"ZH-CN", "ONLY_SOME", "English only"}, Case{"ZH-CN", "SAY_HELLO", "Say hello"},
                      Case{"FR-FR", "SAY_HELLO", "Say hello"}, Case{"ZH-CN", "EQUALS", "a = b=c"},
                      // A malformed line gives its key and lends nothing from the next line.
                      Case{"EN-US", "BROKEN", "BROKEN"}, Case{"EN-US", "AFTER_BROKEN", "after"},
                      Case{"ZH-CN", "BROKEN", "BROKEN"}, Case{"FR-FR", "AFTER_BROKEN", "after"},
                      // An entry must end with a line feed.
                      Case{"FR-FR", "LAST_LINE", "LAST_LINE"}, Case{"EN-US", "", ""}));

INSTANTIATE_TEST_SUITE_P(
    Languages, TranslateTable,
    ::testing::Values(
        // The empty code reads the first section.
        Case{"", "HELLO", "Hello"}, Case{"", "ONLY_SOME", "English only"},
        // Unknown codes, and known ones in another letter case, translate nothing.
        Case{"XX-XX", "HELLO", "HELLO"}, Case{"fr-fr", "HELLO", "HELLO"}, Case{"En-Us", "HELLO", "HELLO"},
        // A code found inside another line opens no section.
        Case{"US", "HELLO", "HELLO"}, Case{"CN", "HELLO", "HELLO"}, Case{"FR", "HELLO", "HELLO"},
        Case{"Bonjour", "HELLO", "HELLO"}, Case{"HELLO", "HELLO", "HELLO"},
        Case{"EN-US\nHELLO", "HELLO", "HELLO"}));

// translate(key) reads the process-wide table and language.
class TranslateCurrentLanguage : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CurrentLanguage; }
    void TearDown() override { CurrentLanguage = saved_; }

private:
    wxString saved_;
};

TEST_F(TranslateCurrentLanguage, FollowsTheCurrentLanguage)
{
    const wxString english = "You are not authorized to access this device.";
    CurrentLanguage.clear();
    EXPECT_EQ(translate("NOT_AUTHORIZED"), english);
    CurrentLanguage = "EN-US";
    EXPECT_EQ(translate("NOT_AUTHORIZED"), english);
    CurrentLanguage = "en-us";
    EXPECT_EQ(translate("NOT_AUTHORIZED"), "NOT_AUTHORIZED");
    CurrentLanguage = "US";
    EXPECT_EQ(translate("NOT_AUTHORIZED"), "NOT_AUTHORIZED");
    CurrentLanguage = "XX-XX";
    EXPECT_EQ(translate("NOT_AUTHORIZED"), "NOT_AUTHORIZED");
}

}  // namespace
