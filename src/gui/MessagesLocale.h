#pragma once

#include <string>

// The toolkit's own texts (the Yes, No and Cancel of message boxes) in the client's language.
// Only the messages category follows it, and only where the system has that locale: numbers,
// dates and everything the program writes stay in the C locale.
class MessagesLocale {
public:
    // The locale name for a language code of the language table ("DE-DE" -> "de_DE").
    static std::string localeNameOf(const std::string& languageCode);

    // Sets LC_MESSAGES and LANGUAGE to the language when the system has its UTF-8 locale;
    // false (nothing changed) when it has none.
    static bool use(const std::string& languageCode);
};
