#include "core/FileCustomLog.h"

#include "core/Translation.h"

#include <wx/datetime.h>
#include <wx/defs.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// The line end of the log file: the one text files have on the system the client was made for.
constexpr char kLineEnd[] = "\r\n";

const char* levelTag(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError: return "FATAL :";
    case wxLOG_Error: return "ERROR :";
    case wxLOG_Warning: return "WARN  :";
    default: return "INFO  :";
    }
}

}  // namespace

FileCustomLog::FileCustomLog(const wxString& path, MessageBoxPoster postMessageBox)
    : path_(path), postMessageBox_(std::move(postMessageBox))
{
    openLogFile();
}

// One line per record: a line break in the text (texts from servers reach records) is written
// as an escape, so that no text can add a line that reads as a record of its own; so is every
// other control character but the tab, which a terminal showing the log would take for (or as
// the start of) a command of its own: ESC, and U+009B or U+009D.
wxString FileCustomLog::formatLine(wxLogLevel level, const wxString& msg)
{
    wxString text;
    text.reserve(msg.length());
    for (wxUniChar c : msg) {
        const wxUint32 code = c.GetValue();
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if ((code < 0x20 && c != '\t') || code == 0x7F)
            text += wxString::Format("\\x%02x", unsigned(code));
        else if (code >= 0x80 && code <= 0x9F)
            text += wxString::Format("\\u%04x", unsigned(code));
        else
            text += c;
    }
    return wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S") + " " + levelTag(level) + text;
}

void FileCustomLog::openLogFile()
{
    const int error = file_.open(std::string(path_.fn_str()));
    if (error != 0) {
        const wxString text = wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path_, wxString::Format("%i", error));
        if (postMessageBox_) postMessageBox_(text, wxOK | wxICON_ERROR);
        return;
    }
    writeLine(formatLine(wxLOG_Info, "Log Started"));
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    writeLine(formatLine(level, msg));
}

void FileCustomLog::writeLine(const wxString& line)
{
    const wxScopedCharBuffer utf8 = line.utf8_str();
    if (file_.isOpen()) {
        // A failed write or commit changes nothing; the next record tries again.
        file_.write(std::string(utf8.data(), utf8.length()) + kLineEnd);
        file_.commit();
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.length(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void FileCustomLog::clearLog()
{
    file_.close();
    // Until the file is open again, records (this report among them) go to standard error.
    const int error = platform::removeFile(std::string(path_.fn_str()));
    if (error != 0 && error != ENOENT) wxLogSysError(error, "Cannot delete the log file \"%s\"", path_);
    openLogFile();
}
