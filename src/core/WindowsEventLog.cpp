#include "core/WindowsEventLog.h"

#include "core/Version.h"
#include "platform/win32/EventLog.h"

namespace {

// The entry's string buffer holds 1024 UTF-16 code units, the last one its terminating zero.
constexpr size_t kMaxEntryUnits = 1023;

}  // namespace

wxString WindowsEventLog::entryText(const wxString& msg)
{
    size_t units = 0;
    size_t chars = 0;
    for (wxUniChar c : msg) {
        if (c == 0) break;  // the entry's string ends at its first zero
        const size_t width = c.GetValue() > 0xFFFF ? 2 : 1;
        if (units + width > kMaxEntryUnits) break;
        units += width;
        ++chars;
    }
    return msg.substr(0, chars);
}

void WindowsEventLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    platform::EventSource source(core::kServiceDisplayName);
    const platform::EventType type = level == wxLOG_Error ? platform::EventType::Error : platform::EventType::Information;
    // A record the event log does not take is dropped: there is nowhere else to report it.
    source.report(type, 0, 1, {entryText(msg).utf8_string()});
}

void WindowsEventLog::clearLog() {}
