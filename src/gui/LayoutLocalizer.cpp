#include "gui/LayoutLocalizer.h"

#include <vector>

namespace {

// The lines of a text; LF, CR LF and CR each end one.
std::vector<wxString> splitLines(const wxString& text)
{
    std::vector<wxString> lines;
    wxString line;
    for (size_t at = 0; at < text.length(); ++at) {
        const wxUniChar c = text[at];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && at + 1 < text.length() && text[at + 1] == '\n') ++at;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

wxString trimmed(const wxString& text)
{
    const size_t first = text.find_first_not_of(wxS(" \t"));
    if (first == wxString::npos) return wxString();
    const size_t last = text.find_last_not_of(wxS(" \t"));
    return text.substr(first, last - first + 1);
}

}  // namespace

wxString localizeLayout(const wxString& layout, const wxString& table, const wxString& language)
{
    const std::vector<wxString> lines = splitLines(table);
    size_t at = 0;
    if (language.empty()) {
        at = lines.empty() ? 0 : 1;
    } else {
        while (at < lines.size() && lines[at] != language) ++at;
        if (at == lines.size()) return layout;
        ++at;
    }

    // A key that another key contains comes after it in every section, so replacing in the
    // section's order never cuts into a longer key.
    wxString localized = layout;
    for (; at < lines.size(); ++at) {
        const size_t equals = lines[at].find('=');
        if (equals == wxString::npos) break;
        const wxString key = trimmed(lines[at].substr(0, equals));
        if (key.empty()) continue;
        localized.Replace(key, trimmed(lines[at].substr(equals + 1)), true);
    }
    return localized;
}
