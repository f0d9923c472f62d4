#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

// One pipe request cut into its command and arguments, and the readers of argument texts.
//
// The request is trimmed of white space at both ends and split at every comma; empty fields
// between commas count, commas at the end produce no fields. The command (field 1) is
// trimmed and upper-cased; the arguments are kept as they stand.
class IPCCommandLine {
public:
    explicit IPCCommandLine(const wxString& request);

    const wxString& command() const { return command_; }
    // Argument n (1 = the field after the command); empty when the request has fewer.
    wxString argument(size_t n) const;
    // How many fields the request has, the command included.
    size_t fieldCount() const { return fields_.size(); }
    // The trimmed request after its n-th comma (n = 1 or 2), commas included; empty when it
    // has fewer than n commas. For values that may contain commas.
    wxString restAfterComma(size_t n) const;

    // True exactly for "TRUE" and "1".
    static bool parseBool(const wxString& text);
    // The decimal integer at the start of the text (after white space, with an optional
    // sign); 0 when there is none. Values beyond the range of long are clamped to it.
    static long parseInt(const wxString& text);
    // A number made of decimal digits only, at most max; false for anything else (signs,
    // blanks, other characters, an empty text, overflow).
    static bool parseDigits(const wxString& text, uint64_t max, uint64_t& value);

private:
    wxString trimmed_;
    std::vector<wxString> fields_;
    wxString command_;
};
