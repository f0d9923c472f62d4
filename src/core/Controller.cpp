#include "core/Controller.h"

#include <wx/defs.h>

// Without windows nobody can answer: the question takes its "no" and the password prompt
// counts as cancelled. The graphical controller asks in boxes.
int Controller::askQuestion(const wxString&, const wxString&, long) { return wxNO; }

bool Controller::askPassword(const wxString&, const wxString&, wxString&) { return false; }
