// The layout's language keys replaced by the texts of one section of the language table.

#include "core/EmbeddedResources.h"
#include "core/Translation.h"
#include "gui/LayoutLocalizer.h"

#include <gtest/gtest.h>
#include <wx/sstream.h>
#include <wx/tokenzr.h>
#include <wx/xml/xml.h>

#include <set>

namespace {

// A section is a line with the language code, then lines of key, tabs, "=" and text, up to an
// empty line. USE_ON_HUB is also the tail of AUTO_USE_ON_HUB: replaced first, it would turn the
// longer key into "AUTO_Use All on this Hub". TRAILING has blanks on both sides of its text to
// test the trimming.
const wxString kTable =
    "EN-US\n"
    "AUTO_USE_ON_HUB\t\t=Auto-Use all on this Hub\n"
    "USE_ON_HUB\t=Use All on this Hub\n"
    "TRAILING\t \t= Product ID  \n"
    "CLOSE_LABEL\t=_Close\n"
    "\n"
    "DE-DE\n"
    "AUTO_USE_ON_HUB\t=Alle automatisch\n"
    "USE_ON_HUB\t=Alle benutzen\n"
    "TRAILING\t=Produkt\n"
    "CLOSE_LABEL\t=_Schliessen\n";

// INSTALLUNINSTALL is no key of the table and has to come through unchanged.
const wxString kLayout =
    "<label>AUTO_USE_ON_HUB</label><label>USE_ON_HUB</label><label>TRAILING</label>"
    "<title>CLOSE_LABEL</title><label>CLOSE_LABEL</label><label>INSTALLUNINSTALL</label>";

TEST(LayoutLocalizer, EveryKeyOfTheSectionIsReplacedLongerKeysFirstAndTrimmed)
{
    EXPECT_EQ(localizeLayout(kLayout, kTable, "EN-US"),
              "<label>Auto-Use all on this Hub</label><label>Use All on this Hub</label><label>Product ID</label>"
              "<title>_Close</title><label>_Close</label><label>INSTALLUNINSTALL</label>");
    // Run-time lookups keep the blanks that the layout loses.
    EXPECT_EQ(translate("TRAILING", kTable, "EN-US"), " Product ID  ");
    // The second section, which is ended by the end of the table and not by an empty line.
    EXPECT_EQ(localizeLayout(kLayout, kTable, "DE-DE"),
              "<label>Alle automatisch</label><label>Alle benutzen</label><label>Produkt</label>"
              "<title>_Schliessen</title><label>_Schliessen</label><label>INSTALLUNINSTALL</label>");
}

TEST(LayoutLocalizer, TheSectionEndsAtItsEmptyLineAndOnlyAWholeLineOpensIt)
{
    // B_KEY stands after the empty line and so outside the section. "XEN-US" contains the code
    // without being it, and must not open a section that would replace C_KEY.
    const wxString table = "EN-US\nA_KEY\t=one\n\nB_KEY\t=never\nXEN-US\nC_KEY\t=no\n";
    EXPECT_EQ(localizeLayout("A_KEY B_KEY C_KEY", table, "EN-US"), "one B_KEY C_KEY");
    // "US" is only the end of a line, so no section opens.
    EXPECT_EQ(localizeLayout("A_KEY B_KEY C_KEY", table, "US"), "A_KEY B_KEY C_KEY");
    EXPECT_EQ(localizeLayout("A_KEY", table, "FR-FR"), "A_KEY") << "an unknown language changes nothing";
    EXPECT_EQ(localizeLayout("A_KEY", table, ""), "one") << "no language yet: the first section";
}

TEST(LayoutLocalizer, CarriageReturnsEndLinesToo)
{
    // If CR LF counted as two line ends, an empty line would follow the language code and close
    // the section before its first key. The result also shows that no carriage return stays in a
    // text.
    EXPECT_EQ(localizeLayout("A_KEY B_KEY", "EN-US\r\nA_KEY\t=one\r\nB_KEY\t=two\r\n", "EN-US"), "one two");
    EXPECT_EQ(localizeLayout("A_KEY B_KEY", "EN-US\rA_KEY\t=one\rB_KEY\t=two\r", "EN-US"), "one two");
}

// The language codes of the embedded table, in its order.
std::vector<wxString> languages()
{
    std::vector<wxString> codes;
    bool sectionStart = true;
    // Empty tokens must be kept, since an empty line is what separates the sections. The split is
    // at "\n" alone, so a carriage return in the table would stay on the codes and fail the
    // comparisons with "EN-US".
    wxStringTokenizer lines(LanguageTable, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens()) {
        const wxString line = lines.GetNextToken();
        // Several empty lines in a row add no code; the next line with text is the header.
        if (sectionStart && !line.empty()) codes.push_back(line);
        sectionStart = line.empty();
    }
    return codes;
}

TEST(EmbeddedLayout, LocalisedInEveryLanguageItParsesAndKeepsNoKeyOfTheTable)
{
    const wxString layout = getEmbeddedResource("UserInterface.xrc");
    ASSERT_FALSE(layout.empty());
    EXPECT_TRUE(layout.StartsWith("<?xml")) << "no byte-order mark";
    EXPECT_NE(layout.find("version=\"2.3.0.1\""), wxString::npos);
    // Compares only the two counts, which are equal when each line ends in CR LF.
    EXPECT_EQ(layout.Freq('\n'), layout.Freq('\r')) << "CR LF line ends";

    const std::vector<wxString> codes = languages();
    // Must end the test on an empty list, because front() below needs an element.
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), "EN-US");
    for (const wxString& code : codes) {
        const wxString localized = localizeLayout(layout, LanguageTable, code);
        wxXmlDocument document;
        wxStringInputStream stream(localized);
        // Parsing again after the replacement finds a translation that breaks the XML.
        EXPECT_TRUE(document.Load(stream)) << code;
        EXPECT_NE(localized.find("INSTALLUNINSTALLSERVICEMENUITEM"), wxString::npos) << code;
        // Every label and title that remains a key would show the key to the user.
        for (const char* key : {"AUTO_FIND_HUBS_MENU_ITEM", "USE_DEVICES_ON_HUB_MENU_ITEM", "PROPERTIES_MENU_ITEM",
                                "OK_BUTTON_LABEL", "HOTKEYS_EVENT_HANDLER_MENU_ITEM"})
            EXPECT_EQ(localized.find(key), wxString::npos) << code << " " << key;
    }
}

struct Entry {
    wxString key, text;
};

// The entries of each section of the embedded table, by language code in table order.
std::vector<std::pair<wxString, std::vector<Entry>>> sections()
{
    // A vector of pairs and not a map, as the tests compare the order of the sections too.
    std::vector<std::pair<wxString, std::vector<Entry>>> all;
    bool sectionStart = true;
    wxStringTokenizer lines(LanguageTable, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens()) {
        const wxString line = lines.GetNextToken();
        if (line.empty()) {
            sectionStart = true;
            continue;
        }
        if (sectionStart) {
            // The first line with text always comes here, because sectionStart begins as true.
            // That is why back() in the other branch has a section to add to.
            all.push_back({line, {}});
        } else {
            const size_t equals = line.find('=');
            // The key ends at the first tab, however many follow it. The text starts right after
            // the first "=" with its blanks kept, which the comparison of trailing blanks relies
            // on.
            all.back().second.push_back({line.substr(0, line.find('\t')), line.substr(equals + 1)});
        }
        sectionStart = false;
    }
    return all;
}

// The printf placeholders and the tab escapes of a text, in order.
std::vector<wxString> placeholders(const wxString& text)
{
    std::vector<wxString> found;
    for (size_t at = 0; at + 1 < text.length(); ++at) {
        // The table holds the escape as two characters, a backslash and a "t", not as a tab.
        if (text[at] == '\\' && text[at + 1] == 't') found.push_back("\\t");
        if (text[at] != '%') continue;
        size_t end = at + 1;
        while (end < text.length() && (text[end] >= '0' && text[end] <= '9')) ++end;
        // Takes the percent sign, its digits and one more character: "%5d" gives "%5d". "%%" is
        // taken as one piece, and going on from its end keeps the second sign from starting
        // another placeholder.
        if (end < text.length()) found.push_back(text.substr(at, end - at + 1));
        at = end;
    }
    return found;
}

TEST(LanguageTable, SevenSectionsWithTheEnglishKeysInOrderAndTheirPlaceholders)
{
    const auto all = sections();
    std::vector<wxString> codes;
    for (const auto& [code, entries] : all) codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<wxString>{"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"}));
    ASSERT_FALSE(all.empty());
    // The first section is the measure for all the others; it is compared with itself as well,
    // which always holds.
    const std::vector<Entry>& english = all[0].second;
    const wxString layout = getEmbeddedResource("UserInterface.xrc");
    for (const auto& [code, entries] : all) {
        // Every language has every key, in the English order.
        const std::vector<Entry>& expected = english;
        // The loop indexes the English entries by this section's size, so a missing or extra key
        // ends the test here.
        ASSERT_EQ(entries.size(), expected.size()) << code;
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(code + " " + expected[i].key);
            EXPECT_EQ(entries[i].key, expected[i].key);
            // The order counts as well as the kind: "%s %d" and "%d %s" differ, since printf-style
            // arguments are matched by position.
            EXPECT_EQ(placeholders(entries[i].text), placeholders(expected[i].text));
            EXPECT_EQ(entries[i].text.EndsWith(" "), expected[i].text.EndsWith(" "));
            // A plain search, so a key that occurs only inside a longer one in the layout is held
            // to the rule too.
            if (layout.find(entries[i].key) != wxString::npos) {
                EXPECT_EQ(entries[i].text.find_first_of("&<>"), wxString::npos) << "breaks the layout's XML";
            }
        }
    }
}

void collectTexts(const wxXmlNode* node, std::vector<wxString>& texts)
{
    // Siblings are walked by the loop and children by recursion, so the texts come in document
    // order. A null node, as a leaf has for its children, ends the walk at once.
    for (; node != nullptr; node = node->GetNext()) {
        if (node->GetType() == wxXML_ELEMENT_NODE && (node->GetName() == "label" || node->GetName() == "title"))
            texts.push_back(node->GetNodeContent());
        collectTexts(node->GetChildren(), texts);
    }
}

TEST(EmbeddedLayout, EveryLabelAndTitleIsALanguageKey)
{
    wxXmlDocument document;
    wxStringInputStream stream(getEmbeddedResource("UserInterface.xrc"));
    ASSERT_TRUE(document.Load(stream));
    std::vector<wxString> texts;
    collectTexts(document.GetRoot(), texts);
    // Without a lower bound, a walk that found nothing would let the loop below pass with no
    // checks.
    EXPECT_GT(texts.size(), 20u);
    for (const wxString& text : texts) {
        // The layout's fixed texts: the menu label replaced at run time, the settings page
        // "SSL" and the server dialog's "C&onfigure".
        if (text.empty() || text == "INSTALLUNINSTALLSERVICEMENUITEM" || text == "SSL" || text == "C&onfigure") continue;
        // translate gives an unknown key back unchanged, and that is how a text without an entry
        // is recognised here.
        EXPECT_NE(translate(text, LanguageTable, "EN-US"), text) << text << " is no key of the table";
    }
}

}  // namespace
