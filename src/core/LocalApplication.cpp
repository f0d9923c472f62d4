#include "core/LocalApplication.h"

#include "bridge/ClientDriver.h"
#include "core/AppExitRequestPayload.h"
#include "core/Controller.h"
#include "core/CoreComponents.h"
#include "core/DelayedUse.h"
#include "core/FileCustomLog.h"
#include "core/LogItemEvent.h"
#include "core/LookupStateControlEvent.h"
#include "core/MemoryCustomLog.h"
#include "core/MessageBoxEvent.h"
#include "core/PipeServer.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "core/Utf8Text.h"
#include "core/WindowsEventLog.h"
#include "platform/win32/AppendFile.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/WinError.h"
#include "core/ProcessEntry.h"
#include "core/Version.h"
#include "platform/win32/Console.h"
#include "platform/win32/SystemInfo.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/log.h>
#include <wx/wxcrt.h>

namespace {

// The process's arguments as text, read as the framework reads them (in the user's character
// set; an argument that set cannot read is taken as Latin-1). The framework switches every
// category of the locale to the user's and back for this; only the character type matters to
// it, and loading all the others is a good part of a short command's start.
std::vector<wxString> argumentsAsText(int argc, char** argv)
{
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    const std::string previous = current ? current : "C";
    wxSetlocale(LC_CTYPE, "");
    std::vector<wxString> texts;
    for (int n = 0; n < argc; ++n) {
        wxString text(argv[n]);
        if (text.empty() && argv[n][0] != '\0') text = wxString(argv[n], wxConvISO8859_1);
        texts.push_back(text);
    }
    wxSetlocale(LC_CTYPE, previous.c_str());
    return texts;
}

void setArguments(wxCmdLineParser& parser, int argc, char** argv)
{
    std::vector<wxString> texts = argumentsAsText(argc, argv);
    std::vector<wxChar*> pointers;
    for (wxString& text : texts) pointers.push_back(const_cast<wxChar*>(text.wc_str()));
    pointers.push_back(nullptr);
    parser.SetCmdLine(argc, pointers.data());
}

}  // namespace

LocalApplication::LocalApplication(wxAppConsole* owner) : owner_(owner) {}

LocalApplication::~LocalApplication()
{
    if (run_) core::endCoreRun(run_);
}

void LocalApplication::OnInitCmdLineImpl(wxCmdLineParser& parser)
{
    // Parse the process's own arguments in full, whatever the framework kept of them (the
    // toolkit takes its own options out of the vector it is given).
    const core::ProcessState& process = core::processState();
    if (process.argv) setArguments(parser, process.argc, process.argv);
    declareCommandLine(parser);
}

bool LocalApplication::asksForGraphicalRole(int argc, char** argv)
{
    wxCmdLineParser parser;
    setArguments(parser, argc, argv);
    declareCommandLine(parser);
    wxLogNull quiet;
    if (parser.Parse(false) != 0) return false;  // help or a parse error: only text to show
    for (const char* action : {"t", "d", "y", "w", "i", "b", "u", "x", "n"})
        if (parser.Found(action)) return false;
    return true;
}

void LocalApplication::declareCommandLine(wxCmdLineParser& parser)
{
    // Wide texts: the framework takes them as they are, where narrow ones would each be
    // converted through the locale at every start.
    parser.SetLogo(wxString::Format("%s %s, %s", core::kProductDisplayName, core::kVersionText,
                                    core::kProductDisplayName));

    const wxString redirectDescription =
        wxString(L"When used with ") + L"arguments t/d/x/i/u" + L", redirect output to file instead of console";

    parser.AddSwitch(L"h", L"help", L"Display this help", wxCMD_LINE_OPTION_HELP | wxCMD_LINE_PARAM_MULTIPLE);
    parser.AddOption(L"c", L"config", L"configuration file to use");
    parser.AddSwitch(L"a", L"admin", L"administrator mode");
    parser.AddOption(L"t", L"control", L"Issue command to running client");
    parser.AddSwitch(L"p", L"preferipv6", L"Prefer IPv6/IPv4 dual-stack");
    parser.AddOption(L"q", L"language", L"Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]");
    parser.AddSwitch(L"e", L"autofind-off", L"Start with auto-find off");
    parser.AddSwitch(L"g", L"start-minimized", L"Start the client minimized");
    parser.AddOption(L"r", L"redirect", redirectDescription);
    parser.AddOption(L"l", L"log", L"log file to write (\"OSEventLog\"=Event Log)");
    parser.AddSwitch(L"m", wxEmptyString, wxEmptyString);
    parser.AddSwitch(L"d", L"install-drivers", L"install drivers");
    parser.AddSwitch(L"x", L"extract-drivers", L"extract drivers");
    parser.AddSwitch(L"i", L"install-service", L"Install client as a service (autofind on by default)");
    parser.AddSwitch(L"b", L"install-service-na", L"Install client as service (autofind off by default)");
    parser.AddSwitch(L"u", L"uninstall-service", L"Uninstall service");
    parser.AddSwitch(L"y", L"uninstall-drivers", L"Uninstall drivers");
    parser.AddSwitch(L"w", wxEmptyString, wxEmptyString);
    parser.AddSwitch(L"n", wxEmptyString, wxEmptyString);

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
    commandTextIsUtf8 = true;
    if (parser.Found("t", &commandText)) takeCommandTextAsUtf8();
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

void LocalApplication::takeCommandTextAsUtf8()
{
    // The framework decodes arguments by the caller's locale, which in the C locale of a job
    // scheduler or a service manager turns every non-ASCII character of a UTF-8 command into
    // two or three others. The command goes to the pipe as the UTF-8 it was given, so it is
    // taken again from the argument bytes, with the same table.
    const core::ProcessState& process = core::processState();
    if (!process.argv) return;
    std::vector<std::wstring> texts;
    bool allUtf8 = true;
    for (int i = 0; i < process.argc; ++i) {
        bool valid = true;
        const char* argument = process.argv[i] ? process.argv[i] : "";
        texts.push_back(Utf8Text::decode(argument, std::strlen(argument), &valid).ToStdWstring());
        allUtf8 = allUtf8 && valid;
    }
    std::vector<wchar_t*> arguments;
    for (std::wstring& text : texts) arguments.push_back(text.data());
    arguments.push_back(nullptr);
    wxCmdLineParser parser(process.argc, arguments.data());
    declareCommandLine(parser);
    wxLogNull quiet;
    wxString text;
    if (parser.Parse(false) != 0 || !parser.Found("t", &text)) return;
    commandText = text;
    // A replacement character stands for bytes that were no UTF-8, unless the caller typed it.
    commandTextIsUtf8 = allUtf8 || !text.Contains(wxUniChar(0xFFFD));
}

void LocalApplication::OnCmdLineErrorImpl()
{
    core::processState().exitCode = 1;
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
        // A script that installs (or extracts) the drivers learns from the exit code whether
        // they are there.
        if (!components.quietExtractAndInstallDrivers(*this)) core::processState().exitCode = 1;
    } else if (uninstallDriversFlag) {
        if (!components.uninstallDrivers(*this)) core::processState().exitCode = 1;
    } else if (restartFlag) {
        bool restarted = true;
        if (components.sendIPCCommand("IS SERVICE", reply, error)) restarted = components.stopService(*this);
        if (!components.startService(*this)) restarted = false;
        // Without arguments the new client becomes the service's front end.
        components.restartClientAsync(*this, {});
        // The front end that started this waits for it, and tells its user when the service
        // went on with its old settings (a refused stop) or did not come back.
        if (!restarted) core::processState().exitCode = 1;
    } else if (installServiceFlag || installServiceNoAutoFindFlag) {
        // An installer script learns from the exit code whether the service is there and runs.
        if (components.sendIPCCommand("IS SERVICE", reply, error)) {
            if (reply == "TRUE") {
                responseOutputter(wxString::Format("%s is already running as a service", name));
            } else {
                responseOutputter(wxString::Format("Please quit %s before installing as a service", name));
                core::processState().exitCode = 1;
            }
        } else if (!components.installService(*this) || !components.startService(*this)) {
            core::processState().exitCode = 1;
        }
    } else if (uninstallServiceFlag) {
        components.sendIPCCommand("EXIT", reply, error);
        if (!components.stopService(*this) || !components.removeService(*this)) core::processState().exitCode = 1;
    } else if (extractDriversFlag) {
        if (!components.extractDrivers(*this)) core::processState().exitCode = 1;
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
    } else if (!commandTextIsUtf8) {
        // What the pipe server answers such a request, without the stand-ins ever reaching it.
        responseOutputter(PipeServer::notUtf8Reply(commandText));
        core::processState().exitCode = 2;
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
        // reports several texts keeps them all. It may sit in a folder others can write (/tmp):
        // it is opened as the log file is, so that no link another user put at its name has
        // this process (an administrator's, installing) empty and write a file of their choosing.
        platform::AppendFile file;
        if (file.open(std::string(redirectFile.fn_str())) == 0 && (redirectTruncated_ || file.truncate())) {
            redirectTruncated_ = true;
            file.write((text + "\r\n").utf8_string());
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
    // The core's handlers, in their binding order.
    using Handler = void (LocalApplication::*)(wxThreadEvent&);
    static const std::pair<int, Handler> kBindings[] = {
        {EVT_APP_EXIT_REQUEST, &LocalApplication::onExitRequest},
        {EVT_SHUTDOWN_FINISH, &LocalApplication::onShutdownFinish},
        {EVT_TOGGLE_AUTOFIND, &LocalApplication::onToggleAutoFind},
        {EVT_TOGGLE_REVERSE_LOOKUP, &LocalApplication::onToggleReverseLookup},
        {EVT_TOGGLE_SSL_REVERSE_LOOKUP, &LocalApplication::onToggleSSLReverseLookup},
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &LocalApplication::onToggleAutoUseDevicePort},
        {EVT_TOGGLE_AUTO_USE_DEVICE, &LocalApplication::onToggleAutoUseDevice},
        {EVT_TOGGLE_AUTO_USE_PORT, &LocalApplication::onToggleAutoUsePort},
        {EVT_TOGGLE_AUTO_USE_HUB, &LocalApplication::onToggleAutoUseHub},
        {EVT_TOGGLE_AUTO_USE_ALL, &LocalApplication::onToggleAutoUseAll},
        {EVT_USE_DEVICE_REQUEST, &LocalApplication::onUseDeviceRequest},
        {EVT_DRIVER_CHANNEL_ENDED, &LocalApplication::onDriverChannelEnded},
        {EVT_PRESAVED_PASSWORD, &LocalApplication::onPresavedPassword},
        {EVT_APPLY_AUTOFIND, &LocalApplication::onApplyAutoFind},
        {EVT_DEBUG_MODE_REQUEST, &LocalApplication::onDebugModeRequest},
        {EVT_DEBUG_MODE_STOPPED, &LocalApplication::onDebugModeStopped},
        {EVT_CONNECTION_STATE, &LocalApplication::onConnectionState},
        {EVT_DEVICE_STATE, &LocalApplication::onDeviceState},
        {EVT_BIND_ACK, &LocalApplication::onBindAck},
        {EVT_UNBIND_ACK, &LocalApplication::handleUnbindAck},
        {EVT_AUTO_USE_DEVICE_PORT_REQUEST, &LocalApplication::onAutoUseDevicePortRequest},
        {EVT_AUTO_USE_PORT_REQUEST, &LocalApplication::onAutoUsePortRequest},
        {EVT_AUTO_USE_HUB_REQUEST, &LocalApplication::onAutoUseHubRequest},
        {EVT_AUTO_USE_DEVICE_REQUEST, &LocalApplication::onAutoUseDeviceRequest},
        {EVT_STOP_USING_DEVICE_REQUEST, &LocalApplication::onStopUsingDeviceRequest},
        {EVT_CUSTOM_COMMAND, &LocalApplication::onCustomCommand},
        {EVT_DEVICE_BUSY, &LocalApplication::onDeviceBusy},
        {EVT_IGNORE_DEVICE_REQUEST, &LocalApplication::onIgnoreDeviceRequest},
        {EVT_SET_TRACE, &LocalApplication::onSetTrace},
        {EVT_ASK_KEY_PASSWORD, &LocalApplication::onAskKeyPassword},
        {EVT_SET_CLIENT_HOOK, &LocalApplication::onSetClientHook},
        {EVT_CUSTOM_EVENT_REQUEST, &LocalApplication::onCustomEventRequest},
        {EVT_RENAME_DEVICE_REQUEST, &LocalApplication::onRenameDeviceRequest},
        {EVT_CLEAR_AUTO_USE, &LocalApplication::onClearAutoUse},
        {EVT_STOP_USING_ALL, &LocalApplication::onStopUsingAll},
        {EVT_STOP_USING_ALL_LOCAL, &LocalApplication::onStopUsingAllLocal},
        {EVT_POWER_CYCLE_PORT, &LocalApplication::onPowerCyclePort},
        {EVT_INSTALL_SERVICE_REQUEST, &LocalApplication::onInstallServiceRequest},
        {EVT_DEVICE_COM_PORT, &LocalApplication::onDeviceComPort},
    };
    for (const auto& [id, handler] : kBindings) bindings_.bind(id, handler, this);
    run_ = core::beginCoreRun();

    installLogTarget();
    wxLogMessage("%s %s starting (Compiled: %s %s)", core::kProductDisplayName, core::kVersionText, __DATE__,
                 __TIME__);
    wxLogMessage("Client OS is %s", wxString::FromUTF8(platform::osDescription()));

    openConfiguration();
    CurrentLanguage = languageCode.empty() ? configReadString("/General/Language", "EN-US") : languageCode;
    if (!autoFind) configWriteBool("/General/AutoFind", false);
    if (!adminFlag) adminFlag = configReadBool("/General/AdminMode", false);
    if (adminFlag) wxLogMessage("Administrator mode");
    qualifyByName = configReadBool("/General/QualifyByName", true);
    qualifyByInterface = configReadBool("/General/QualifyByInterface", false);

    ipcServer_.reset(coreComponents().createIPCServer(this, serviceFlag));
    if (ipcServer_ && ipcServer_->start()) {
        wxLogMessage("IPC available at %s", core::processState().pipeName);
    } else {
        if (ipcServer_) ipcServer_->stop();
        ipcServer_.reset();
        if (serviceFlag) {
            responseOutputter(wxString::Format("%s cannot be started", core::kProductDisplayName));
            return false;
        }
    }

    controller_.reset(coreComponents().createController(logTarget, this, adminFlag, serviceFlag && ipcServer_));
    if (serviceFlag) wxLogMessage("%s is running as a service", core::kProductDisplayName);

    // The connection manager binds its handlers as it is made; the lookup services it owns
    // come before its refresh starts.
    connectionManager_.reset(coreComponents().createConnectionManager(this, clientDriverSlot_));
    if (connectionManager_) {
        coreComponents().addLookupServices(this, *connectionManager_);
        connectionManager_->startAutoRefresh();
    } else {
        // Without one, the core ends the connections' step of the shutdown chain itself.
        bindings_.bind(EVT_SHUTDOWN_CONNECTIONS, &LocalApplication::onShutdownConnections, this);
    }

    if (controller_) controller_->run();
    return true;
}

void LocalApplication::installLogTarget()
{
    if (!logTarget.empty() && logTarget != "OSEventLog") {
        log_ = new FileCustomLog(logTarget, [](const wxString& text, long style) {
            ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent(text, static_cast<int32_t>(style)));
        });
    } else if (logTarget == "OSEventLog" || serviceFlag) {
        log_ = new WindowsEventLog();
    } else {
        log_ = new MemoryCustomLog(
            [](wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
                LogItemEvent item;
                item.level = level;
                item.message = msg;
                item.info = info;
                ThreadEventBus::postPayload(EVT_LOG_ITEM, item);
            },
            [] { ThreadEventBus::post(EVT_LOG_CLEARED); });
    }
    delete wxLog::SetActiveTarget(log_);
    log_->bindClearRequests();
    logFlusher_.install();
}

void LocalApplication::restartClientAsync(const std::vector<wxString>& arguments)
{
    platform::LaunchRequest request;
    request.program = platform::executablePath();
    for (const wxString& argument : arguments) request.args.push_back(argument.utf8_string());
    platform::LaunchResult result = platform::launchProcess(request);
    if (result.error != 0)
        std::fprintf(stderr, "Error %d async restarting client, %s\n", static_cast<int>(result.error),
                     platform::winErrorText(result.error).c_str());
}

int LocalApplication::askQuestion(const wxString& question, long style)
{
    if (serviceFlag) {
        wxLogMessage("%s -> defaulting to YES because client is running as a service", question);
        return wxYES;
    }
    // Without a front end there is nobody to say yes.
    return controller_ ? controller_->askQuestion(core::kProductDisplayName, question, style) : wxNO;
}

void LocalApplication::adoptClientDriver(std::unique_ptr<ClientDriver> driver)
{
    clientDriverSlot_ = nullptr;
    clientDriver_ = std::move(driver);
    clientDriverSlot_ = clientDriver_.get();
}

void LocalApplication::onExitRequest(wxThreadEvent& event)
{
    AppExitRequestPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    if (request.askConfirmation && clientDriver_ && clientDriver_->boundDeviceCount() > 0 &&
        askQuestion(translate("QUIT_WHILE_USING_MSG"), wxICON_WARNING | wxNO_DEFAULT) != wxYES)
        return;
    if (controller_) controller_->exitBegins();
    ThreadEventBus::post(clientDriver_ ? EVT_SHUTDOWN_DRIVER : EVT_SHUTDOWN_CONNECTIONS);
}

void LocalApplication::onShutdownConnections(wxThreadEvent&)
{
    ThreadEventBus::post(EVT_SHUTDOWN_FINISH);
}

void LocalApplication::onShutdownFinish(wxThreadEvent&)
{
    // A server's administration still on the main thread's stack (its script waiting in a box
    // of its own) holds the main window and the controller: the exit goes on once it is over.
    if (controller_ && controller_->holdShutdown()) return;
    bindings_.unbindAll();
    core::endCoreRun(run_);  // late threads of this run post nothing any more
    if (ipcServer_) {
        ipcServer_->stop();
        ipcServer_.reset();
    }
    if (controller_) controller_->shutdown();
    controller_.reset();
    clientDriverSlot_ = nullptr;
    clientDriver_.reset();
    connectionManager_.reset();
    retiredClientDrivers_.clear();
    config_.flush();
    if (deleteConfigOnExit) config_.deleteAll();
    config_.close();

    if (relaunchAsService) {
        platform::LaunchRequest request;
        request.program = platform::executablePath();
        request.args = {"-i", "-c", configPath.utf8_string()};
        request.elevated = true;
        platform::launchProcess(request);
    } else if (restartAfterExit) {
        // The same configuration file, and no other switch: a language or log target given
        // to this run must not undo what the user has just saved.
        coreComponents().restartClientAsync(*this, {"-c", configPath});
    }
    // Both roles leave their event loop; the process then ends with its exit code (0), and in
    // the service the service main reports the service stopped.
    if (owner_) owner_->ExitMainLoop();
}

void LocalApplication::toggleLookup(const wxString& key, bool fallback, std::initializer_list<const char*> services)
{
    const bool wasOn = configReadBool(key, fallback);
    configWriteBool(key, !wasOn);
    for (const char* service : services) {
        LookupStateControlEvent control;
        control.serviceName = service;
        control.action = wasOn ? 1 : 0;  // stop what was on, start what was off
        ThreadEventBus::postPayload(EVT_LOOKUP_CONTROL, control);
    }
}

void LocalApplication::onToggleAutoFind(wxThreadEvent&)
{
    toggleLookup("/General/AutoFind", autoFind, {"Bonjour", "Bonjour SSL"});
}

void LocalApplication::onToggleReverseLookup(wxThreadEvent&)
{
    toggleLookup("/General/ReverseLookup", false, {"Reverse"});
}

void LocalApplication::onToggleSSLReverseLookup(wxThreadEvent&)
{
    toggleLookup("/General/SSLReverseLookup", false, {"SSLReverse"});
}

void LocalApplication::onQueryEndSession(wxCloseEvent&)
{
    if (clientDriver_) clientDriver_->stop();
    std::_Exit(0);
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

// Without a connection manager no connection is known, and an unknown connection has no
// address and no certificate.
wxString LocalApplication::getConnectionIPAsString(uint16_t connectionId) const
{
    return connectionManager_ ? connectionManager_->getConnectionPeerAddress(connectionId) : wxString();
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t connectionId) const
{
    return connectionManager_ ? connectionManager_->getConnectionCertificateDetails(connectionId) : wxString();
}
