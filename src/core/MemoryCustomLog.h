#pragma once

#include "core/CustomLog.h"

#include <functional>

// Keeps nothing itself: hands every record to the log viewer of the graphical front end,
// which formats and shows it, and tells it when the log is cleared.
class MemoryCustomLog : public CustomLog {
public:
    // Posts one record to the viewer (a log-item event on the bus): level, message and the
    // framework's record information (source file, line, function, component, time stamp,
    // thread), unchanged. Called under the target's mutex; must not block or log.
    using LogItemPoster = std::function<void(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)>;
    // Posts the log-cleared notice (an event without payload). Same rules.
    using LogClearedPoster = std::function<void()>;

    MemoryCustomLog(LogItemPoster postLogItem, LogClearedPoster postLogCleared);
    ~MemoryCustomLog() override = default;

    // Posts the log-cleared notice once.
    void clearLog() override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    LogItemPoster postLogItem_;
    LogClearedPoster postLogCleared_;
};
