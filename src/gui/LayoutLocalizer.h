#pragma once

#include <wx/string.h>

// The window layout carries language keys in place of its labels and titles; before the
// layout reaches the framework each key is replaced by its text in the current language.

// Returns layout with every key of the language's section of table replaced, in the order of
// the section, by its text (key and text trimmed of blanks and tabs at both ends). The section
// runs from the line that holds only the language code to the first line without "="; an empty
// code names the first section, a code the table lacks leaves the layout as it is. Escapes in
// the texts ("\n", "\t", "_") are left for the layout loader.
wxString localizeLayout(const wxString& layout, const wxString& table, const wxString& language);
