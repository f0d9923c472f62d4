#pragma once

#include <string_view>
#include <wx/string.h>

// The language table and the lookup of language keys in it.
//
// Table format: one section per language, each a line holding only the language code, then
// one line per entry, then one empty line (the last section ends with its last entry's line
// feed). An entry line is the key (upper-case letters, digits, underscores), one tab, any
// further tabs and blanks, "=", and the text up to the end of the line. In a text, backslash
// and "n" stand for a line break; every other character is taken as it stands.

// The whole embedded "language.txt" decoded from UTF-8, for the readers that want the table
// as text (the windows' layout localisation). Decoded once, when first read, whichever
// thread reads first; constant afterwards, so any thread may read it without a lock. The
// console roles never read it: translate searches the table's UTF-8 bytes, which spares
// every start the decoding of all seven languages.
class LanguageTableText {
public:
    const wxString& text() const;
    operator const wxString&() const { return text(); }
};
extern const LanguageTableText LanguageTable;

// The code of the current language ("EN-US", ...). Empty until start-up sets it, once, before
// any worker thread exists; while it is empty, lookups read the first section of the table.
extern wxString CurrentLanguage;

// The text of `key` in the current language, with each backslash-n turned into a line break.
// A key that the language's section lacks (or whose entry line is malformed) reads as in the
// EN-US section; the key itself comes back when the current language is not in the table or
// EN-US has no entry either. Never fails, never logs, keeps no cache. Safe from any thread.
wxString translate(const wxString& key);

// The same lookup in a given table and language.
wxString translate(const wxString& key, const wxString& table, const wxString& language);

// The same lookup in a table given as UTF-8 bytes; for valid UTF-8 the result is that of
// translate on the decoded table.
wxString translateUtf8(const wxString& key, std::string_view table, const wxString& language);
