#pragma once

#include <wx/log.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/Application.h"

// What the fuzz targets of the client's components share.
namespace fuzzsupport {

// Settings are never set: every read gives its default, or the one boolean named below.
class DefaultsApplication : public Application {
public:
    // A boolean setting that reads as true (for example "/General/OptimizeIso").
    wxString trueKey;

    bool configWriteString(const wxString&, const wxString&) override { return true; }
    bool configWriteBool(const wxString&, bool) override { return true; }
    bool configWriteInt(const wxString&, long, bool) override { return true; }
    bool configReadString(const wxString&, wxString&) const override { return false; }
    bool configReadString(const wxString&, wxString& value, const wxString& fallback) const override
    {
        value = fallback;
        return false;
    }
    wxString configReadString(const wxString&, const wxString& fallback) const override { return fallback; }
    bool configReadLong(const wxString&, long& value, long fallback) const override
    {
        value = fallback;
        return false;
    }
    long configReadLong(const wxString&, long fallback) const override { return fallback; }
    int configReadInt(const wxString&, int fallback) const override { return fallback; }
    bool configReadBool(const wxString& key, bool fallback) const override
    {
        return !trueKey.empty() && key == trueKey ? true : fallback;
    }
    wxString getConnectionIPAsString(uint16_t) const override { return {}; }
    wxString getSSLPeerInfoString(uint16_t) const override { return {}; }
};

// Formats every record (so that the format strings run) and keeps nothing.
class QuietLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

// A path of this run's own for a target's files: "<TMPDIR or /tmp>/fuzz_<target>.<pid>".
inline std::string scratchPath(const char* target)
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_" + target + "." + std::to_string(getpid());
}

}  // namespace fuzzsupport
