#pragma once

#include "core/CustomLog.h"
#include "platform/win32/AppendFile.h"

#include <functional>

// Records to a log file named on the command line, one line per record, in UTF-8:
//   "YYYY-MM-DD HH:MM:SS " + tag + message + CR LF
// with the local time at writing and the seven-character tag "FATAL :", "ERROR :", "WARN  :"
// or "INFO  :" (every level above warning). Each open of the file writes a "Log Started"
// line first; each record is committed to disk. While the file cannot be opened, records go
// to the standard error stream instead (the same line ended by LF).
class FileCustomLog : public CustomLog {
public:
    // Shows a message box to the user: the text and the framework's style flags. The bus
    // delivers it (a message-box event) on the thread of the event loop; it must not log.
    using MessageBoxPoster = std::function<void(const wxString& text, long style)>;

    // Opens `path` at once (openLogFile). postMessageBox tells the user when it cannot.
    FileCustomLog(const wxString& path, MessageBoxPoster postMessageBox);
    ~FileCustomLog() override = default;

    // Opens the file for appending (a missing file is created) and writes "Log Started".
    // When the open fails, posts one message box with the translated "LOGFILE_OPEN_ERROR_MSG"
    // (the path and the system's error number) and leaves the target writing to standard
    // error until the next clearLog.
    void openLogFile();

    // Closes and deletes the file, then opens it anew (retrying a failed open).
    void clearLog() override;

    const wxString& path() const { return path_; }
    bool isOpen() const { return file_.isOpen(); }

    // The line of one record, without its line end.
    static wxString formatLine(wxLogLevel level, const wxString& msg);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    void writeLine(const wxString& line);

    wxString path_;
    platform::AppendFile file_;
    MessageBoxPoster postMessageBox_;
};
