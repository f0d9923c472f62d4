#pragma once

// Texts that a server or a user may hand the program and that its XML documents must still
// carry: each with what a reader gets back from the written document. A character that XML
// cannot carry comes back as U+FFFD; a carriage return comes back as a line feed (the
// parser's line-end normalisation).

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/string.h>
#include <wx/xml/xml.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qotest {

// A text made of exactly these units, whatever they are.
inline wxString textOfUnits(std::initializer_list<wchar_t> units)
{
    wxString text;
    for (wchar_t unit : units) text.append(1, unit);
    return text;
}

struct AwkwardText {
    const char* what;
    wxString written;
    wxString readBack;
};

inline std::vector<AwkwardText> awkwardTexts()
{
    const wchar_t r = 0xFFFD;
    return {
        {"control characters", textOfUnits({'a', 0x01, 'b', 0x1F, 0x1B, 0x7F}), textOfUnits({'a', r, 'b', r, r, 0x7F})},
        {"a zero character", textOfUnits({'a', 0, 'b'}), textOfUnits({'a', r, 'b'})},
        {"tab and line ends", "t\tn\nr\r\nc\rx", "t\tn\nr\nc\nx"},
        {"markup characters", "<a href=\"x\">&amp; 'y'</a>", "<a href=\"x\">&amp; 'y'</a>"},
        {"non-ASCII",
         wxString::FromUTF8("Z\xc3\xbcrich \xe2\x80\x94 \xe6\x89\x93\xe5\x8d\xb0\xe6\x9c\xba \xf0\x9f\x98\x80"),
         wxString::FromUTF8("Z\xc3\xbcrich \xe2\x80\x94 \xe6\x89\x93\xe5\x8d\xb0\xe6\x9c\xba \xf0\x9f\x98\x80")},
        {"a C1 control, which XML allows", textOfUnits({'n', 0x85, 'l'}), textOfUnits({'n', 0x85, 'l'})},
        {"lone surrogates", textOfUnits({'a', 0xD800, 'b', 0xDC00}), textOfUnits({'a', r, 'b', r})},
        {"a surrogate pair", textOfUnits({'s', 0xD83D, 0xDE00}), wxString::FromUTF8("s\xf0\x9f\x98\x80")},
        {"beyond U+10FFFF", textOfUnits({0x110000, 'z'}), textOfUnits({r, 'z'})},
        {"non-characters XML excludes", textOfUnits({0xFFFE, '-', 0xFFFF}), textOfUnits({r, '-', r})},
        {"empty", "", ""},
    };
}

// Whether bytes are a well-formed XML document in UTF-8 for a strict reader (expat, which
// rejects what XML 1.0 excludes and ill-formed UTF-8).
inline bool strictlyWellFormed(const std::string& bytes)
{
    wxLogNull quiet;
    wxMemoryInputStream in(bytes.data(), bytes.size());
    wxXmlDocument document;
    return document.Load(in, "UTF-8");
}

}  // namespace qotest
