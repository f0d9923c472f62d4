// The toolkit's texts follow the client's language only in the messages category, and only
// where the system has the locale; numbers stay in the C locale.

#include "gui/MessagesLocale.h"

#include <gtest/gtest.h>

#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A code yields a locale name only when it is two letters, a hyphen and a region: "ES-AR" gives
// "es_AR". An empty code, a missing region ("EN") and a three-letter language ("ENG-US") give an
// empty name instead of a guess.
TEST(MessagesLocale, EachLanguageCodeNamesItsLocale)
{
    const struct {
        const char* code;
        const char* name;
    } cases[] = {{"EN-US", "en_US"}, {"ZH-CN", "zh_CN"}, {"FR-FR", "fr_FR"}, {"RU-RU", "ru_RU"},
                 {"DE-DE", "de_DE"}, {"IT-IT", "it_IT"}, {"ES-AR", "es_AR"}, {"", ""},
                 {"EN", ""},         {"ENG-US", ""}};
    for (const auto& c : cases) EXPECT_EQ(MessagesLocale::localeNameOf(c.code), c.name) << c.code;
}

// Restores the messages category and LANGUAGE the test found.
class MessagesLocaleUse : public ::testing::Test {
protected:
    void SetUp() override
    {
        // setlocale with a null name only asks. Its answer is copied into a string because a later
        // setlocale call may overwrite the returned buffer.
        messages_ = std::setlocale(LC_MESSAGES, nullptr);
        // The flag keeps an unset LANGUAGE apart from one set to empty text, so that TearDown can
        // unset it again instead of leaving it empty.
        if (const char* language = std::getenv("LANGUAGE")) language_ = language, hadLanguage_ = true;
    }
    void TearDown() override
    {
        std::setlocale(LC_MESSAGES, messages_.c_str());
        if (hadLanguage_)
            setenv("LANGUAGE", language_.c_str(), 1);
        else
            unsetenv("LANGUAGE");
    }
    // The probe really switches the category, trying both spellings of the encoding, and puts the
    // former locale back before returning, so the caller sees no change.
    static bool systemHas(const std::string& name)
    {
        const std::string before = std::setlocale(LC_MESSAGES, nullptr);
        const bool has = std::setlocale(LC_MESSAGES, (name + ".UTF-8").c_str()) != nullptr ||
                         std::setlocale(LC_MESSAGES, (name + ".utf8").c_str()) != nullptr;
        std::setlocale(LC_MESSAGES, before.c_str());
        return has;
    }
    // printf takes its decimal sign from LC_NUMERIC. Under a German numeric locale 1.5 would come
    // out as "1,5", so the text shows whether that category was switched along.
    static std::string formatted(double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value);
        return text;
    }

private:
    std::string messages_, language_;
    bool hadLanguage_ = false;
};

TEST_F(MessagesLocaleUse, OnlyTheMessagesCategoryFollowsALanguageTheSystemHas)
{
    for (const char* code : {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"}) {
        const std::string name = MessagesLocale::localeNameOf(code);
        const std::string before = std::setlocale(LC_MESSAGES, nullptr);
        // A successful earlier round leaves LANGUAGE set. Without clearing it here, the check that
        // a refused language leaves it unset would fail.
        unsetenv("LANGUAGE");
        const bool has = systemHas(name);
        EXPECT_EQ(MessagesLocale::use(code), has) << code;
        if (has) {
            // rfind from position 0 is a prefix test, so "de_DE.UTF-8" and "de_DE.utf8" both pass.
            EXPECT_EQ(std::string(std::setlocale(LC_MESSAGES, nullptr)).rfind(name, 0), 0u) << code;
            ASSERT_NE(std::getenv("LANGUAGE"), nullptr) << code;
            // The full name comes first and the bare language after it as the fallback, as in
            // "de_DE:de".
            EXPECT_EQ(std::string(std::getenv("LANGUAGE")), name + ":" + name.substr(0, 2));
        } else {
            EXPECT_EQ(std::string(std::setlocale(LC_MESSAGES, nullptr)), before) << code;
            EXPECT_EQ(std::getenv("LANGUAGE"), nullptr) << code;
        }
        EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), "C") << code;
        EXPECT_EQ(formatted(1.5), "1.5") << code;
    }
}

// With the German locale there, the toolkit's own catalogue answers in German: the texts
// its message boxes put on their buttons.
TEST_F(MessagesLocaleUse, TheToolkitsButtonTextsComeInTheLanguage)
{
    if (!systemHas("de_DE")) GTEST_SKIP() << "the system has no de_DE locale (scripts/deps.sh makes it)";
    ASSERT_TRUE(MessagesLocale::use("DE-DE"));
    EXPECT_STREQ(dgettext("gtk30", "_Yes"), "_Ja");
    EXPECT_STREQ(dgettext("gtk30", "_No"), "_Nein");
    EXPECT_EQ(formatted(1.5), "1.5");
}

}  // namespace
