/*
 * Puts the C library's message texts into a chosen language by turning a code such as "de-DE" into
 * a locale name and trying its UTF-8 spellings.
 */
#include "gui/MessagesLocale.h"

#include <cctype>
#include <clocale>
#include <cstdlib>

std::string MessagesLocale::localeNameOf(const std::string& languageCode)
{
    const size_t dash = languageCode.find('-');
    // Only two characters, a dash and two more pass; "zh-Hant" has seven and gives an empty name,
    // which use() reports as false.
    if (dash != 2 || languageCode.size() != 5) return std::string();
    std::string name;
    for (size_t i = 0; i < 2; ++i) name += char(std::tolower(static_cast<unsigned char>(languageCode[i])));
    name += '_';
    for (size_t i = 3; i < 5; ++i) name += char(std::toupper(static_cast<unsigned char>(languageCode[i])));
    return name;
}

bool MessagesLocale::use(const std::string& languageCode)
{
    const std::string name = localeNameOf(languageCode);
    if (name.empty()) return false;
    for (const char* suffix : {".UTF-8", ".utf8"}) {
        // A failed setlocale() leaves the current locale as it was.
        if (std::setlocale(LC_MESSAGES, (name + suffix).c_str()) == nullptr) continue;
        // The message catalogues read LANGUAGE first; the language alone is the fallback.
        const std::string languages = name + ":" + name.substr(0, 2);
        setenv("LANGUAGE", languages.c_str(), 1);
        return true;
    }
    return false;
}
