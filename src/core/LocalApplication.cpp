#include "core/LocalApplication.h"

#include "core/ProcessEntry.h"
#include "core/Version.h"

#include <climits>
#include <cstdio>

LocalApplication::LocalApplication(wxAppConsole* owner) : owner_(owner) {}

LocalApplication::~LocalApplication() = default;

void LocalApplication::OnInitCmdLineImpl(wxCmdLineParser& parser)
{
    // Parse the process's own arguments in full, whatever the framework kept of them (the
    // toolkit takes its own options out of the vector it is given).
    const core::ProcessState& process = core::processState();
    if (process.argv) parser.SetCmdLine(process.argc, process.argv);

    parser.SetLogo(wxString::Format("%s %s, %s", core::kProductDisplayName, core::kVersionText,
                                    core::kProductDisplayName));

    const wxString redirectDescription =
        wxString("When used with ") + "arguments t/d/x/i/u" + ", redirect output to file instead of console";

    parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP | wxCMD_LINE_PARAM_MULTIPLE);
    parser.AddOption("c", "config", "configuration file to use");
    parser.AddSwitch("a", "admin", "administrator mode");
    parser.AddOption("t", "control", "Issue command to running client");
    parser.AddSwitch("p", "preferipv6", "Prefer IPv6/IPv4 dual-stack");
    parser.AddOption("q", "language", "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]");
    parser.AddSwitch("e", "autofind-off", "Start with auto-find off");
    parser.AddSwitch("g", "start-minimized", "Start the client minimized");
    parser.AddOption("r", "redirect", redirectDescription);
    parser.AddOption("l", "log", "log file to write (\"OSEventLog\"=Event Log)");
    parser.AddSwitch("m", wxEmptyString, wxEmptyString);
    parser.AddSwitch("d", "install-drivers", "install drivers");
    parser.AddSwitch("x", "extract-drivers", "extract drivers");
    parser.AddSwitch("i", "install-service", "Install client as a service (autofind on by default)");
    parser.AddSwitch("b", "install-service-na", "Install client as service (autofind off by default)");
    parser.AddSwitch("u", "uninstall-service", "Uninstall service");
    parser.AddSwitch("y", "uninstall-drivers", "Uninstall drivers");
    parser.AddSwitch("w", wxEmptyString, wxEmptyString);
    parser.AddSwitch("n", wxEmptyString, wxEmptyString);

    // "/" is not an option marker: only "-" and, for long names, "--".
    parser.SetSwitchChars("-");
}

void LocalApplication::OnCmdLineParsedImpl(wxCmdLineParser& parser)
{
    languageCode.clear();
    parser.Found("q", &languageCode);
    languageCode.MakeUpper();

    configPath.clear();
    parser.Found("c", &configPath);
    commandText.clear();
    parser.Found("t", &commandText);
    redirectFile.clear();
    parser.Found("r", &redirectFile);

    helpFlag = parser.Found("h");
    adminFlag = parser.Found("a");
    preferIPv6 = parser.Found("p");
    if (parser.Found("e")) autoFind = false;

    installDriversFlag = parser.Found("d");
    extractDriversFlag = parser.Found("x");
    uninstallDriversFlag = parser.Found("y");
    installServiceFlag = parser.Found("i");
    restartFlag = parser.Found("w");
    installServiceNoAutoFindFlag = parser.Found("b");
    uninstallServiceFlag = parser.Found("u");
    startMinimized = parser.Found("g");
    serviceFlag = parser.Found("n");

    logTarget.clear();
    if (!parser.Found("l", &logTarget)) logTarget = serviceFlag ? "OSEventLog" : "";

    messageTrace = parser.Found("m");
}

bool LocalApplication::OnInitImpl()
{
    // Only the service role runs without a display; the graphical roles need one.
    if (!serviceFlag && !core::processState().displayAvailable) {
        std::fprintf(stderr, "%s: the graphical client needs an X display, and none is set (DISPLAY). "
                             "Run it with -n to start the service instead.\n",
                     core::kProductDisplayName);
        core::processState().exitCode = 1;
        return false;
    }
    return false;
}

void LocalApplication::openConfiguration()
{
    const ConfigStore::Choice choice = ConfigStore::chooseForThisProcess(configPath);
    configPath = choice.path;
    config_.open(choice);
}

bool LocalApplication::configWriteString(const wxString& key, const wxString& value)
{
    return config_.writeString(key, value, true);
}

bool LocalApplication::configWriteBool(const wxString& key, bool value)
{
    return config_.writeBool(key, value, true);
}

bool LocalApplication::configWriteInt(const wxString& key, long value, bool flush)
{
    return config_.writeLong(key, value, flush);
}

bool LocalApplication::configReadString(const wxString& key, wxString& value) const
{
    return config_.readString(key, value);
}

bool LocalApplication::configReadString(const wxString& key, wxString& value, const wxString& fallback) const
{
    if (config_.readString(key, value)) return true;
    value = fallback;
    return false;
}

wxString LocalApplication::configReadString(const wxString& key, const wxString& fallback) const
{
    wxString value = fallback;
    config_.readString(key, value);
    return value;
}

bool LocalApplication::configReadLong(const wxString& key, long& value, long fallback) const
{
    if (config_.readLong(key, value)) return true;
    value = fallback;
    return false;
}

long LocalApplication::configReadLong(const wxString& key, long fallback) const
{
    long value = fallback;
    config_.readLong(key, value);
    return value;
}

int LocalApplication::configReadInt(const wxString& key, int fallback) const
{
    long value = fallback;
    if (!config_.readLong(key, value) || value < INT_MIN || value > INT_MAX) return fallback;
    return static_cast<int>(value);
}

bool LocalApplication::configReadBool(const wxString& key, bool fallback) const
{
    long value = 0;
    if (!config_.readLong(key, value)) return fallback;
    return value != 0;
}

// The connection manager, which knows the connections, is not part of the core yet: until it
// is, no connection is known, and an unknown connection has no address and no certificate.
wxString LocalApplication::getConnectionIPAsString(uint16_t) const
{
    return wxString();
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t) const
{
    return wxString();
}
