#pragma once

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// One log record for the log viewer.
class LogItemEvent : public wxObject {
public:
    LogItemEvent() = default;

    wxLogLevel level = 0;
    wxString message;
    wxLogRecordInfo info;  // source, function, component, time stamp and thread of the record
};
