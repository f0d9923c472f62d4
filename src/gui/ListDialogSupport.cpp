/*
 * Parses the small text formats the list dialogs use and wraps a few dialog calls.
 * splitAtLastColon reads its port through leadingNumber and so shares its saturation. Error boxes
 * are posted as events, not shown by the caller.
 */
#include "gui/ListDialogSupport.h"

#include "core/MessageBoxEvent.h"
#include "core/ThreadEventBus.h"
#include "core/Version.h"

#include <wx/dialog.h>
#include <algorithm>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

std::vector<wxString> splitCommaList(const wxString& text)
{
    std::vector<wxString> pieces;
    wxString piece;
    for (wxUniChar c : text) {
        if (c == ',') {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last piece has no comma after it. An empty text adds one empty piece here, which the
    // trimming below removes; "a,,b,," ends as "a", "" and "b".
    pieces.push_back(piece);
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    return pieces;
}

uint32_t leadingNumber(const wxString& text)
{
    uint64_t value = 0;
    for (wxUniChar c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c.GetValue() - '0');
        // Checked after every digit, so value never exceeds 32 bits before the next multiplication
        // and the 64-bit sum cannot overflow.
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

void splitAtLastColon(const wxString& entry, wxString& host, int32_t& port)
{
    const int colon = entry.Find(':', true);
    host = colon == wxNOT_FOUND ? entry : entry.Left(colon);
    const wxString portText = colon == wxNOT_FOUND ? entry : entry.Mid(colon + 1);
    long value = 0;
    // Like atoi: optional blanks and sign, then digits; anything else reads as 0.
    wxString digits = portText;
    digits.Trim(false);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.Remove(0, 1);
    }
    // Capped before the sign is applied, so both signs fit: ":-99999999999" gives -2147483647.
    value = static_cast<long>(std::min<uint32_t>(leadingNumber(digits), INT32_MAX));
    port = static_cast<int32_t>(negative ? -value : value);
}

void endDialog(wxDialog* dialog, int code)
{
    // EndModal is valid only while the dialog runs modally; otherwise just the code is recorded
    // and the dialog is not hidden.
    if (dialog->IsModal())
        dialog->EndModal(code);
    else
        dialog->SetReturnCode(code);
}

wxString askForText(wxWindow* parent, const wxString& message, const wxString& initial)
{
    wxTextEntryDialog prompt(parent, message, core::kProductDisplayName, initial, wxOK | wxCANCEL | wxCENTRE);
    prompt.Fit();
    prompt.ShowModal();
    return prompt.GetValue();
}

void postErrorMessage(const wxString& text)
{
    ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent(text, wxOK | wxICON_ERROR));
}
