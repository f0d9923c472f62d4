#pragma once

#include "core/CustomLog.h"

// Records to the system event log under the source "Velantra USB Sharing": one entry per
// record holding the message as logged (no time, no level tag), cut to 1023 UTF-16 code
// units; type error for error records, information for every other level. Registers the
// source afresh for every record and drops the record when that fails. Used by the service.
class WindowsEventLog : public CustomLog {
public:
    WindowsEventLog() = default;
    ~WindowsEventLog() override = default;

    // The event log is not cleared: does nothing.
    void clearLog() override;

    // The text an entry carries for `msg`: at most 1023 UTF-16 code units, never half of a
    // character that takes two, and nothing from a zero character on.
    static wxString entryText(const wxString& msg);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};
