#pragma once

#include <wx/log.h>
#include <mutex>
#include <vector>

// Collects every log record made while it is installed (on any thread), and puts the
// previous log target back when it goes.
class LogCapture : public wxLog {
public:
    LogCapture() : previous_(wxLog::SetActiveTarget(this)) {}
    ~LogCapture() override { wxLog::SetActiveTarget(previous_); }

    std::vector<wxString> messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // The level each record with this text had, in order.
    std::vector<wxLogLevel> levelsOf(const wxString& text) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<wxLogLevel> found;
        for (size_t i = 0; i < messages_.size(); ++i)
            if (messages_[i] == text) found.push_back(levels_[i]);
        return found;
    }
    bool contains(const wxString& text) const
    {
        for (const wxString& message : messages())
            if (message == text) return true;
        return false;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
        levels_.push_back(level);
    }

private:
    wxLog* previous_;
    mutable std::mutex mutex_;
    std::vector<wxString> messages_;
    std::vector<wxLogLevel> levels_;
};
