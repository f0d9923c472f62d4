#include "core/LocalApplication.h"

#include "core/CoreComponents.h"
#include "core/ProcessEntry.h"
#include "core/Version.h"
#include "platform/win32/Console.h"
#include "platform/win32/SystemInfo.h"

#include <climits>
#include <cstdio>
#include <wx/ffile.h>
#include <wx/log.h>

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
    const wxString name = core::kProductDisplayName;
    if (platform::isWindows64()) {
        responseOutputter(wxString::Format("Please run the 64-bit version of %s instead.", name));
        return false;
    }
    windows10 = platform::isWindows10OrLater();

    CoreComponents& components = coreComponents();
    wxString reply, error;
    if (installDriversFlag) {
        components.quietExtractAndInstallDrivers(*this);
    } else if (uninstallDriversFlag) {
        components.uninstallDrivers(*this);
    } else if (restartFlag) {
        if (components.sendIPCCommand("IS SERVICE", reply, error)) components.stopService(*this);
        components.startService(*this);
        components.restartClientAsync(*this);
    } else if (installServiceFlag || installServiceNoAutoFindFlag) {
        if (components.sendIPCCommand("IS SERVICE", reply, error)) {
            if (reply == "TRUE")
                responseOutputter(wxString::Format("%s is already running as a service", name));
            else
                responseOutputter(wxString::Format("Please quit %s before installing as a service", name));
        } else if (components.installService(*this)) {
            components.startService(*this);
        }
    } else if (uninstallServiceFlag) {
        components.sendIPCCommand("EXIT", reply, error);
        if (components.stopService(*this)) components.removeService(*this);
    } else if (extractDriversFlag) {
        components.extractDrivers(*this);
    } else if (commandText.empty()) {
        if (!components.sendIPCCommand("IS SERVICE", reply, error)) {
            // Only the service role runs without a display; the graphical roles need one.
            if (!serviceFlag && !core::processState().displayAvailable) {
                std::fprintf(stderr,
                             "%s: the graphical client needs an X display, and none is set (DISPLAY). "
                             "Run it with -n to start the service instead.\n",
                             core::kProductDisplayName);
                core::processState().exitCode = 1;
                return false;
            }
            return start();
        }
        if (serviceFlag) {
            if (wxLog::IsLevelEnabled(wxLOG_Error, wxLOG_COMPONENT))
                wxLogError("An instance of %s service is already running!", name);
        } else if (reply == "TRUE") {
            const char* program = core::processState().argv ? core::processState().argv[0] : "";
            responseOutputter(wxString::Format(
                "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.", name,
                wxString::FromUTF8(program)));
        } else if (!startMinimized) {
            components.sendIPCCommand("SHOW", reply, error);
        }
    } else {
        if (components.sendIPCCommand(commandText, reply, error)) {
            responseOutputter(reply);
            if (reply.StartsWith("FAILED"))
                core::processState().exitCode = 1;
            else if (reply.StartsWith("ERROR"))
                core::processState().exitCode = 2;
        } else {
            responseOutputter(error);
            core::processState().exitCode = 2;
        }
    }
    return false;
}

void LocalApplication::responseOutputter(const wxString& text)
{
    if (!redirectFile.empty()) {
        // The file is emptied by the first report of this process only, so an action that
        // reports several texts keeps them all.
        wxFFile file(redirectFile, redirectTruncated_ ? "ab" : "wb");
        if (file.IsOpened()) {
            redirectTruncated_ = true;
            const std::string bytes = (text + "\r\n").utf8_string();
            file.Write(bytes.data(), bytes.size());
            return;
        }
        wxLogMessage("%s", text);
        return;
    }
    if (serviceFlag) {
        wxLogMessage("%s", text);
        return;
    }
    const std::string bytes = text.utf8_string();
    if (!platform::writeConsoleLine(bytes)) std::fprintf(stderr, "%s\n", bytes.c_str());
}

bool LocalApplication::start()
{
    // The core's start (logs, configuration, pipe server, controller, connections) is not
    // part of the program yet: say so rather than run without them.
    wxLogError("%s cannot be started: the application core is not available in this build",
               core::kProductDisplayName);
    core::processState().exitCode = 1;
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
