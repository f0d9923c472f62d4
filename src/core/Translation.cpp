#include "core/Translation.h"

#include "core/EmbeddedResources.h"

#include <optional>
#include <string>

const LanguageTableText LanguageTable;
wxString CurrentLanguage;

namespace {

constexpr std::string_view kTableName = "language.txt";

// The search runs alike on decoded text and on UTF-8 bytes: every character it looks for
// (line feed, tab, "=") is ASCII, and a valid UTF-8 needle matches valid UTF-8 text only at
// character boundaries, so both give the same entry.
template <typename Char>
class TableSearch {
public:
    using View = std::basic_string_view<Char>;

    explicit TableSearch(View table) : table_(table) {}

    // The raw text of key (escapes not yet turned into line breaks) in the language's
    // section, else in the English one; none when neither has a well-formed entry or the
    // language has no section.
    std::optional<View> find(View key, View language) const
    {
        const size_t start = findSection(language);
        if (start == View::npos) return std::nullopt;
        if (std::optional<View> text = lookUp(start, key)) return text;
        // A key that a translation lacks reads in English rather than as the raw key.
        static constexpr Char fallback[] = {'E', 'N', '-', 'U', 'S'};
        const size_t english = findSection(View(fallback, std::size(fallback)));
        if (english == View::npos || english == start) return std::nullopt;
        return lookUp(english, key);
    }

private:
    // Where the section of `language` begins: the start of the line that holds only the
    // code. A code that merely occurs inside another line ("US" in "EN-US") opens no
    // section. The empty code names the first section.
    size_t findSection(View language) const
    {
        if (language.empty()) return 0;
        for (size_t at = table_.find(language); at != View::npos; at = table_.find(language, at + 1)) {
            const size_t after = at + language.size();
            const bool lineStart = at == 0 || table_[at - 1] == '\n';
            const bool lineEnd = after == table_.size() || table_[after] == '\n';
            if (lineStart && lineEnd) return at;
        }
        return View::npos;
    }

    // The text of key in the section that begins at start; none when the section has no
    // such entry or its line is malformed.
    std::optional<View> lookUp(size_t start, View key) const
    {
        static constexpr Char emptyLine[] = {'\n', '\n'};
        size_t end = table_.find(View(emptyLine, 2), start);
        if (end == View::npos) end = table_.size();
        const View section = table_.substr(start, end - start);

        // A line feed before and a tab after the key: it never matches a longer key that
        // begins or ends with it.
        std::basic_string<Char> needle(1, Char('\n'));
        needle.append(key);
        needle.push_back(Char('\t'));
        const size_t line = section.find(needle);
        if (line == View::npos) return std::nullopt;

        // The text lies on the key's own line and must end with a line feed; a line without
        // "=" is malformed and must not lend the text of the line after it.
        const View rest = table_.substr(start + line + needle.size());
        const size_t lineEnd = rest.find('\n');
        if (lineEnd == View::npos) return std::nullopt;
        const View entry = rest.substr(0, lineEnd);
        const size_t equals = entry.find('=');
        if (equals == View::npos) return std::nullopt;
        return entry.substr(equals + 1);
    }

    View table_;
};

using WideView = std::basic_string_view<wxStringCharType>;

WideView viewOf(const wxString& text) { return WideView(text.wx_str(), text.length()); }

wxString withLineBreaks(wxString text)
{
    text.Replace(wxS("\\n"), wxS("\n"), true);
    return text;
}

}  // namespace

const wxString& LanguageTableText::text() const
{
    static const wxString decoded = getEmbeddedResource(wxString(kTableName.data(), kTableName.size()));
    return decoded;
}

wxString translate(const wxString& key, const wxString& tableText, const wxString& language)
{
    const std::optional<WideView> text = TableSearch(viewOf(tableText)).find(viewOf(key), viewOf(language));
    return text ? withLineBreaks(wxString(text->data(), text->size())) : key;
}

wxString translateUtf8(const wxString& key, std::string_view table, const wxString& language)
{
    const wxScopedCharBuffer keyBytes = key.utf8_str();
    const wxScopedCharBuffer languageBytes = language.utf8_str();
    // A key or code with no UTF-8 form: the search on the decoded table decides.
    if ((keyBytes.length() == 0 && !key.empty()) || (languageBytes.length() == 0 && !language.empty()))
        return translate(key, wxString::FromUTF8(table.data(), table.size()), language);
    const std::optional<std::string_view> text =
        TableSearch(table).find(std::string_view(keyBytes.data(), keyBytes.length()),
                                std::string_view(languageBytes.data(), languageBytes.length()));
    return text ? withLineBreaks(wxString::FromUTF8(text->data(), text->size())) : key;
}

wxString translate(const wxString& key)
{
    return translateUtf8(key, getEmbeddedResourceBytes(kTableName), CurrentLanguage);
}
