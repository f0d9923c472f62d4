#include "core/Translation.h"

#include "core/EmbeddedResources.h"

#include <optional>
#include <string_view>

const wxString LanguageTable = getEmbeddedResource("language.txt");
wxString CurrentLanguage;

namespace {

using View = std::basic_string_view<wxStringCharType>;

View viewOf(const wxString& text) { return View(text.wx_str(), text.length()); }

// Where the section of `language` begins: the start of the line that holds only the code.
// A code that merely occurs inside another line ("US" in "EN-US") opens no section. The empty
// code names the first section.
size_t findSection(View table, View language)
{
    if (language.empty()) return 0;
    for (size_t at = table.find(language); at != View::npos; at = table.find(language, at + 1)) {
        const size_t after = at + language.size();
        const bool lineStart = at == 0 || table[at - 1] == '\n';
        const bool lineEnd = after == table.size() || table[after] == '\n';
        if (lineStart && lineEnd) return at;
    }
    return View::npos;
}

constexpr View kFallbackLanguage(wxS("EN-US"));

// The text of key in the section that begins at start; none when the section has no such
// entry or its line is malformed.
std::optional<wxString> lookUp(View table, size_t start, const wxString& key)
{
    size_t end = table.find(View(wxS("\n\n")), start);
    if (end == View::npos) end = table.size();
    const View section = table.substr(start, end - start);

    // A line feed before and a tab after the key: it never matches a longer key that begins
    // or ends with it.
    const wxString needle = wxS("\n") + key + wxS("\t");
    const size_t line = section.find(viewOf(needle));
    if (line == View::npos) return std::nullopt;

    // The text lies on the key's own line and must end with a line feed; a line without "="
    // is malformed and must not lend the text of the line after it.
    const View rest = table.substr(start + line + needle.length());
    const size_t lineEnd = rest.find('\n');
    if (lineEnd == View::npos) return std::nullopt;
    const View entry = rest.substr(0, lineEnd);
    const size_t equals = entry.find('=');
    if (equals == View::npos) return std::nullopt;

    const View found = entry.substr(equals + 1);
    wxString text(found.data(), found.size());
    text.Replace(wxS("\\n"), wxS("\n"), true);
    return text;
}

}  // namespace

wxString translate(const wxString& key, const wxString& tableText, const wxString& language)
{
    const View table = viewOf(tableText);
    const size_t start = findSection(table, viewOf(language));
    if (start == View::npos) return key;
    if (std::optional<wxString> text = lookUp(table, start, key)) return *text;
    // A key that a translation lacks reads in English rather than as the raw key.
    const size_t english = findSection(table, kFallbackLanguage);
    if (english == View::npos || english == start) return key;
    return lookUp(table, english, key).value_or(key);
}

wxString translate(const wxString& key) { return translate(key, LanguageTable, CurrentLanguage); }
