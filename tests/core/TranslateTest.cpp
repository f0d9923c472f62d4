#include "core/Translation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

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

// The table as text and as its UTF-8 bytes give the same texts.
TEST_P(TranslateTable, LooksUpTheKeyInTheLanguagesSection)
{
    const Case& c = GetParam();
    const wxString expected = wxString::FromUTF8(c.expected);
    EXPECT_EQ(translate(c.key, kTable, c.language), expected) << "decoded table";
    EXPECT_EQ(translateUtf8(c.key, kTable.utf8_string(), c.language), expected) << "UTF-8 table";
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

// Keys and codes with characters beyond ASCII, some with no UTF-8 form at all (a lone
// surrogate), name nothing in either form of the table and come back unchanged.
TEST(TranslateTableBytes, KeysAndCodesBeyondAsciiFindNothing)
{
    const std::string bytes = kTable.utf8_string();
    const wxString chinese = wxString::FromUTF8("\xE4\xBD\xA0\xE5\xA5\xBD");
    const wxString lone(wchar_t(0xD800));
    const wxString keys[] = {chinese, lone, "HELLO" + lone, wxString("HELLO") + wxUniChar(0xE9), wxString("HE\0LLO", 6)};
    for (const wxString& key : keys) {
        for (const wxString& language : {wxString("EN-US"), wxString("ZH-CN"), wxString()}) {
            EXPECT_EQ(translate(key, kTable, language), key);
            EXPECT_EQ(translateUtf8(key, bytes, language), key);
        }
    }
    for (const wxString& language : {lone, "EN-US" + lone, chinese}) {
        EXPECT_EQ(translate("HELLO", kTable, language), "HELLO");
        EXPECT_EQ(translateUtf8("HELLO", bytes, language), "HELLO");
    }
}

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

// translate(key) searches the shipped table's bytes; for every key of the table in every
// language (the keys a translation lacks included), for codes the table does not have and
// for keys it does not hold, it gives what the search in the decoded table gives.
TEST_F(TranslateCurrentLanguage, GivesTheTextsOfTheDecodedTableInEveryLanguage)
{
    const std::string table = LanguageTable.text().utf8_string();
    ASSERT_FALSE(table.empty());
    std::vector<wxString> codes{"", "en-us", "US", "XX-XX"};
    std::vector<wxString> keys{"", "NOT_A_KEY", "NOT_AUTHORIZED_", "OT_AUTHORIZED"};
    bool atCode = true;
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = std::min(table.find('\n', at), table.size());
        const std::string line = table.substr(at, end - at);
        at = end + 1;
        if (atCode) codes.push_back(wxString::FromUTF8(line));
        else if (codes.size() == 5 && !line.empty()) keys.push_back(wxString::FromUTF8(line.substr(0, line.find('\t'))));
        atCode = line.empty();
    }
    ASSERT_EQ(codes.size(), 4u + 7u);
    ASSERT_GT(keys.size(), 100u);
    std::size_t translated = 0;
    for (const wxString& code : codes) {
        CurrentLanguage = code;
        for (const wxString& key : keys) {
            const wxString text = translate(key);
            EXPECT_EQ(text, translate(key, LanguageTable, code)) << code << " " << key;
            if (text != key) ++translated;
        }
    }
    // Every known language (and the empty code) translates all but the four made-up keys.
    EXPECT_EQ(translated, 8 * (keys.size() - 4));
}

}  // namespace
