/*
 * Passes log records and clear notices to two callbacks, one call at a time under a shared mutex;
 * with an empty callback they are dropped.
 */
#include "core/MemoryCustomLog.h"

#include <utility>

MemoryCustomLog::MemoryCustomLog(LogItemPoster postLogItem, LogClearedPoster postLogCleared)
    : postLogItem_(std::move(postLogItem)), postLogCleared_(std::move(postLogCleared))
{
}

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    wxMutexLocker lock(mutex_);
    if (postLogItem_) postLogItem_(level, msg, info);
}

void MemoryCustomLog::clearLog()
{
    wxMutexLocker lock(mutex_);
    if (postLogCleared_) postLogCleared_();
}
