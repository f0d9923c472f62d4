/*
 * Compares the resources built into the program with their files in the source tree, so that tree
 * must be present at run time. Images come as text with one character per byte and are turned back
 * by toBytes, while the layout and the language table are decoded from UTF-8. The table test walks
 * the text line by line, gathers the keys of the English section and then checks their order
 * against the layout. A last test looks up some English texts through translate.
 */
#include "core/EmbeddedResources.h"
#include "core/Translation.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// The environment variable goes first, and an empty one counts as unset. Otherwise the directory
// is cut out of the compiled-in path: /a/tests/core/ResourcesTest.cpp gives /a/src/gui/resources/.
std::string resourceDir()
{
    if (const char* source = std::getenv("QO_SOURCE_DIR"); source && *source)
        return std::string(source) + "/src/gui/resources/";
    // This file lives in tests/core/ of the source tree.
    const std::string self = __FILE__;
    return self.substr(0, self.rfind("/tests/core/")) + "/src/gui/resources/";
}

// Back to bytes by the one-to-one mapping callers use (ISO-8859-1).
std::string toBytes(const wxString& text)
{
    std::string bytes;
    // Expects characters up to 255, as a higher one would lose its upper bits in the cast.
    for (wxUniChar c : text) bytes += static_cast<char>(static_cast<unsigned char>(c.GetValue()));
    return bytes;
}

struct Image {
    const char* name;
    // Width and height in pixels, as the images are square.
    int size;
};

const Image kImages[] = {
    {"usb.png", 128},           {"usb_vert1.png", 128},         {"usb_vert2.png", 128},
    {"usb_vert3.png", 128},     {"bullet_red.png", 16},         {"bullet_orange.png", 16},
    {"bullet_green.png", 16},   {"lock_yellow.png", 16},        {"star.png", 16},
    {"webcam.png", 16},         {"iphone.png", 16},             {"mass_storage.png", 16},
    {"printer.png", 16},        {"bluetooth.png", 16},          {"keyboard.png", 16},
    {"mouse.png", 16},          {"connect.png", 16},            {"audio.png", 16},
    {"monitor_link.png", 16},   {"smartcard.png", 16},          {"sign-error-icon.png", 24},
    {"sign-warning-icon.png", 24}, {"sign-info-icon.png", 24},
};

TEST(EmbeddedResources, ImagesComeBackByteForByteAndDecode)
{
    // wxImage decodes just the formats whose handlers are registered, and PNG is not among them
    // from the start. wxImage takes ownership of the handler, so it is not deleted here.
    wxImage::AddHandler(new wxPNGHandler);
    for (const Image& image : kImages) {
        SCOPED_TRACE(image.name);
        const std::string file = qotest::readFile(resourceDir() + image.name);
        ASSERT_FALSE(file.empty());
        const wxString resource = getEmbeddedResource(image.name);
        // One character per byte, zero bytes included.
        EXPECT_EQ(resource.length(), file.size());
        // These eight bytes open every PNG file. The first one is above 127, so the check also
        // shows that the upper half of the byte range comes through one to one.
        EXPECT_EQ(toBytes(resource.substr(0, 8)), std::string("\x89PNG\r\n\x1a\n", 8));
        const std::string bytes = toBytes(resource);
        EXPECT_EQ(bytes, file);

        // The stream reads from the buffer without copying it, so bytes has to outlive the stream.
        wxMemoryInputStream in(bytes.data(), bytes.size());
        wxImage decoded(in, wxBITMAP_TYPE_PNG);
        ASSERT_TRUE(decoded.IsOk());
        EXPECT_EQ(decoded.GetWidth(), image.size);
        EXPECT_EQ(decoded.GetHeight(), image.size);
    }
}

TEST(EmbeddedResources, TextsAreTheFilesDecodedFromUTF8)
{
    for (const char* name : {"UserInterface.xrc", "language.txt"}) {
        SCOPED_TRACE(name);
        const std::string file = qotest::readFile(resourceDir() + name);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(getEmbeddedResource(name), wxString::FromUTF8(file));
    }
}

TEST(EmbeddedResources, OtherNamesYieldTheEmptyText)
{
    // Wrong case, a trailing blank, a missing extension or an added directory each make a name
    // unknown: the lookup is exact, and a miss gives empty text rather than an error.
    for (const char* name : {"", "USB.PNG", "Usb.png", "LANGUAGE.TXT", "language.txt ", "usb", "resources/usb.png",
                             "make_artwork.sh", "ARTWORK.md", "userinterface.xrc"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(getEmbeddedResource(name).empty());
    }
}

TEST(EmbeddedResources, LayoutIsCRLFXmlResource)
{
    const wxString layout = getEmbeddedResource("UserInterface.xrc");
    const std::string utf8 = layout.utf8_string();
    // The pattern matches an LF that follows some character other than CR, so one such line is
    // enough to fail.
    EXPECT_EQ(std::regex_search(utf8, std::regex("[^\r]\n")), false) << "every line ends with CR LF";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(utf8.c_str()), tinyxml2::XML_SUCCESS);
    ASSERT_NE(doc.RootElement(), nullptr);
    EXPECT_STREQ(doc.RootElement()->Name(), "resource");
    EXPECT_STREQ(doc.RootElement()->Attribute("version"), "2.3.0.1");
}

// What the layout localisation and translate rely on from the shipped table.
TEST(LanguageTableFile, KeepsTheTableFormat)
{
    const std::string table = LanguageTable.text().utf8_string();
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table, qotest::readFile(resourceDir() + "language.txt"));
    // A byte-order mark would become part of the first line, which has to be a bare language code.
    EXPECT_NE(table.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
    EXPECT_EQ(table.find('\r'), std::string::npos) << "LF line ends only";
    EXPECT_EQ(table.substr(0, 6), "EN-US\n");
    EXPECT_EQ(table.back(), '\n');
    // A blank line announces a new section, so one at the end would be followed by no language
    // code.
    EXPECT_NE(table.substr(table.size() - 2), "\n\n") << "the last section ends with its last entry";

    const std::regex code("(EN-US|ZH-CN|FR-FR|RU-RU|DE-DE|IT-IT|ES-AR)");
    // A key, at least one tab right after it, further tabs or blanks, an equals sign and the text,
    // which may be empty.
    const std::regex entry("([A-Z0-9_]+)\t[\t ]*=[^\n]*");
    std::vector<std::string> keys;  // of the first section
    std::string section;
    // True at the start and after a blank line, when a language code has to follow. Two blank
    // lines in a row fail, because the second is taken for a code.
    bool expectCode = true;
    std::size_t lineNumber = 0;
    for (std::size_t at = 0; at < table.size();) {
        // The loop depends on the table ending with LF: the last search then succeeds, and at
        // becomes table.size().
        const std::size_t end = table.find('\n', at);
        const std::string line = table.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        SCOPED_TRACE("line " + std::to_string(lineNumber) + ": " + line);
        if (expectCode) {
            EXPECT_TRUE(std::regex_match(line, code));
            section = line;
            expectCode = false;
        } else if (line.empty()) {
            expectCode = true;
        } else {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, entry));
            if (section == "EN-US") keys.push_back(match[1]);
        }
    }

    // The layout localisation replaces keys in table order, so a key contained in a longer
    // key that the layout uses must come after that longer key.
    const std::string layout = getEmbeddedResource("UserInterface.xrc").utf8_string();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
            if (layout.find(keys[j]) == std::string::npos) continue;
            // For example, with LABEL before PASSWORD_LABEL, replacing the first would turn the
            // second into PASSWORD_ plus a foreign text, and its own entry would no longer be
            // found. A key listed twice fails as well if the layout uses it, since a text contains
            // itself.
            EXPECT_EQ(keys[j].find(keys[i]), std::string::npos)
                << keys[i] << " stands before the longer layout key " << keys[j];
        }
    }
}

TEST(LanguageTableFile, EnglishTextsTheCoreUses)
{
    struct Case {
        const char* key;
        const char* text;
    };
    // Table entries are single lines, so the line feeds expected here are produced by translate.
    // Tabs are not treated that way: the column headings keep a backslash and a t as two
    // characters.
    const Case cases[] = {
        {"LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
        {"QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
        {"ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
        {"MANAGE_IGNORES_COLUMN_HEADINGS", "Vendor Id\\tProduct Id\\tSerial Number"},
        {"DEVICE_PROPERTIES_PRODUCT_ID_LABEL", "Product ID "},
        {"USE_DEVICES_ON_HUB_MENU_ITEM", "Use All on this Hub"},
        {"AUTO_USE_DEVICES_ON_HUB_MENU_ITEM", "Auto-Use all on this Hub"},
        {"PASSWORD_LABEL", "Password :"},
        {"SAVE_PASSWORD_LABEL", "Remember"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(translate(c.key, LanguageTable, "EN-US"), wxString::FromUTF8(c.text));
    }
}

}  // namespace
