#pragma once

#include "core/Application.h"
#include "core/ConfigStore.h"
#include "core/ConnectionState.h"
#include "core/GetPasswordPayload.h"
#include "core/OneAtATime.h"
#include "core/ServerConnections.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadLogFlusher.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/string.h>

// The application core of the client: what the graphical client and the service have in
// common. The framework application classes (GUIApplication, ConsoleApplication) derive
// from it and call its ...Impl operations from their framework overrides. It answers the
// Application operations from the configuration file.
class BindAckEvent;
class ClientDriver;
class Controller;
class CustomLog;
class PipeServer;

class LocalApplication : public Application {
public:
    // Key password prompts open one at a time; past this many waiting, a set-up is answered at
    // once with no password.
    static constexpr size_t kMaxWaitingKeyPasswordPrompts = 10;

    // owner: the framework application object on which every thread event is posted and bound.
    explicit LocalApplication(wxAppConsole* owner);
    ~LocalApplication() override;
    LocalApplication(const LocalApplication&) = delete;
    LocalApplication& operator=(const LocalApplication&) = delete;

    // Declares the command-line table on the parser and feeds it the process's own arguments.
    void OnInitCmdLineImpl(wxCmdLineParser& parser);
    // The command-line table alone.
    static void declareCommandLine(wxCmdLineParser& parser);
    // Whether this command line asks for a graphical role: it parses and asks for neither
    // help nor a one-shot action (nor the service). Everything else runs without windows.
    static bool asksForGraphicalRole(int argc, char** argv);
    // Reads the parse result into the fields below.
    void OnCmdLineParsedImpl(wxCmdLineParser& parser);
    // A command line the parser refused (its usage text follows) did nothing that was asked:
    // the process ends with exit code 1, so that a script does not go on as if it had.
    static void OnCmdLineErrorImpl();
    // Takes the one-shot command from the process's argument bytes as UTF-8, whatever the
    // locale says, and notes whether they were UTF-8.
    void takeCommandTextAsUtf8();
    // The start-up decision, run by the framework's start-up override once the framework's
    // own start-up (which parses the command line) succeeded: performs at most one one-shot
    // action, or hands over to a running instance, or starts the core. False ends the process.
    bool OnInitImpl();

    // Shows the result text of a one-shot action to whoever started the process: the -r file
    // (UTF-8, CR LF), the log in the service, else the console (standard output).
    void responseOutputter(const wxString& text);

    // Starts the core, in this order: its event handlers, the log target, the banner, the
    // configuration, language, auto-find and administrator mode, the pipe server, the
    // controller, the connection manager and its refresh; then lets the controller show
    // itself. False when the start failed.
    virtual bool start();

    // Relaunches this program with exactly these arguments, not waiting for it; a failed
    // launch is written to the standard error stream. Callers go through
    // coreComponents().restartClientAsync, which tests replace.
    void restartClientAsync(const std::vector<wxString>& arguments);
    // Asks the user a yes/no question (style: the framework's icon and default-button bits);
    // returns wxYES or wxNO. The service asks nobody and answers yes.
    int askQuestion(const wxString& question, long style);

    // The shutdown chain: the exit request leads, through the client driver and the
    // connections, to the final step that releases everything.
    void onExitRequest(wxThreadEvent& event);
    void onShutdownFinish(wxThreadEvent& event);
    // The lookup switches: each stores the new state and starts or stops its lookups.
    void onToggleAutoFind(wxThreadEvent& event);
    void onToggleReverseLookup(wxThreadEvent& event);
    void onToggleSSLReverseLookup(wxThreadEvent& event);
    // The system asks whether the session may end: stop the driver and end at once.
    void onQueryEndSession(wxCloseEvent& event);

    // Handlers whose work belongs to the snapshot, use, auto-use, password, hook and request
    // components of the core. They are bound from the start so that the binding order holds.
    void onToggleAutoUseDevicePort(wxThreadEvent& event);
    void onToggleAutoUseDevice(wxThreadEvent& event);
    void onToggleAutoUsePort(wxThreadEvent& event);
    void onToggleAutoUseHub(wxThreadEvent& event);
    void onToggleAutoUseAll(wxThreadEvent& event);
    void onUseDeviceRequest(wxThreadEvent& event);
    // The bridge's channel to the driver ended by itself: the bridge is dropped, its devices
    // are released at their servers, and the next use starts a new one.
    void onDriverChannelEnded(wxThreadEvent& event);
    void onPresavedPassword(wxThreadEvent& event);
    void onApplyAutoFind(wxThreadEvent& event);
    void onDebugModeRequest(wxThreadEvent& event);
    void onDebugModeStopped(wxThreadEvent& event);
    void onConnectionState(wxThreadEvent& event);
    void onDeviceState(wxThreadEvent& event);
    void onBindAck(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);
    void onAutoUseDevicePortRequest(wxThreadEvent& event);
    void onAutoUsePortRequest(wxThreadEvent& event);
    void onAutoUseHubRequest(wxThreadEvent& event);
    void onAutoUseDeviceRequest(wxThreadEvent& event);
    void onStopUsingDeviceRequest(wxThreadEvent& event);
    void onCustomCommand(wxThreadEvent& event);
    void onDeviceBusy(wxThreadEvent& event);
    void onIgnoreDeviceRequest(wxThreadEvent& event);
    void onSetTrace(wxThreadEvent& event);
    void onAskKeyPassword(wxThreadEvent& event);
    void onSetClientHook(wxThreadEvent& event);
    void onCustomEventRequest(wxThreadEvent& event);
    void onRenameDeviceRequest(wxThreadEvent& event);
    void onClearAutoUse(wxThreadEvent& event);
    void onStopUsingAll(wxThreadEvent& event);
    void onStopUsingAllLocal(wxThreadEvent& event);
    void onPowerCyclePort(wxThreadEvent& event);
    void onInstallServiceRequest(wxThreadEvent& event);
    void onDeviceComPort(wxThreadEvent& event);

    wxAppConsole* owner() const { return owner_; }

    // Chooses the configuration file for configPath (see ConfigStore::choose), stores the
    // file in use back into configPath and opens it. Before this, every read gives its
    // fallback and every write fails.
    void openConfiguration();
    // The file itself, for the few direct uses (deleting entries or groups, the last flush).
    ConfigStore& configStore() { return config_; }

    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, long value, bool flush) override;
    bool configReadString(const wxString& key, wxString& value) const override;
    bool configReadString(const wxString& key, wxString& value, const wxString& fallback) const override;
    wxString configReadString(const wxString& key, const wxString& fallback) const override;
    bool configReadLong(const wxString& key, long& value, long fallback) const override;
    long configReadLong(const wxString& key, long fallback) const override;
    int configReadInt(const wxString& key, int fallback) const override;
    bool configReadBool(const wxString& key, bool fallback) const override;
    wxString getConnectionIPAsString(uint16_t connectionId) const override;
    wxString getSSLPeerInfoString(uint16_t connectionId) const override;

    // Filled from the command line (with Application::autoFind, which -e clears,
    // Application::preferIPv6, which -p sets, and Application::startMinimized, which -g sets).
    bool helpFlag = false;
    bool adminFlag = false;
    std::atomic<bool> messageTrace{false};  // switched on the event loop, read by the client driver's threads
    bool installDriversFlag = false;
    bool extractDriversFlag = false;
    bool uninstallDriversFlag = false;
    bool installServiceFlag = false;
    bool installServiceNoAutoFindFlag = false;
    bool uninstallServiceFlag = false;
    bool restartFlag = false;
    bool serviceFlag = false;
    wxString configPath;
    wxString commandText;
    // False when the bytes of the one-shot command were not UTF-8 (commandText then shows
    // each ill-formed sequence as U+FFFD); such a command is refused without being sent.
    bool commandTextIsUtf8 = true;
    wxString redirectFile;
    wxString logTarget;
    wxString languageCode;

    // True on Windows 10 or later (chooses the USB 3 driver set).
    bool windows10 = false;
    // Set by the install-service request: the last shutdown step relaunches the program
    // elevated to install the service.
    bool relaunchAsService = false;

    Controller* controller() const { return controller_.get(); }
    PipeServer* ipcServer() const { return ipcServer_.get(); }
    ClientDriver* clientDriver() const { return clientDriver_.get(); }
    ServerConnections* connectionManager() const { return connectionManager_.get(); }
    // What the connections read to reach the client driver.
    ClientDriverSlot& clientDriverSlot() { return clientDriverSlot_; }
    // Takes over a started client driver (the use path creates it on first need).
    void adoptClientDriver(std::unique_ptr<ClientDriver> driver);
    CustomLog* activeLog() const { return log_; }

    // The snapshots of the connections that are connecting or connected, by connection id,
    // kept current from the connection and device events. Every access holds
    // connectionStatesMutex, taken once per handler for all of its work (hooks, settings and
    // posts included) and never nested; the configuration lock may be taken under it, never
    // the reverse.
    std::unordered_map<uint16_t, std::unique_ptr<ConnectionState>> connectionStates;
    std::mutex connectionStatesMutex;

    // One device of one connection, in the per-device lists below. New entries go at the end;
    // a consumer takes the first entry that names the device.
    struct DeviceRef {
        uint32_t address = 0;
        uint16_t connectionId = 0;
    };
    struct PendingDevicePassword {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        wxString password;
    };
    // Passwords the user typed and asked to keep, saved once the server accepted them (at
    // most one per device).
    std::vector<PendingDevicePassword> pendingDevicePasswords;
    // Devices the server reported busy; used when next announced present and free.
    std::vector<DeviceRef> busyDevices;
    // Devices another client took from this one.
    std::vector<DeviceRef> kickedOffDevices;

    // The text that names a server inside settings: its name (QualifyByName) or its serial,
    // with "|" and the interface name when QualifyByInterface is set and it has one.
    wxString qualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                 const wxString& interfaceName) const;
    wxString qualifiedServerName(const ConnectionEvent& server) const;

    // The connection that a device address's host name reaches: the first one (in the order
    // of connectionStates) whose server's host name is that text as the server gave it or as
    // the reports print it. Null when none has it. The caller holds connectionStatesMutex.
    const ConnectionState* connectionByHostName(const wxString& host) const;
    // A device's address as the reports print it (qualifiedAddressText), in the number form
    // when its server's host name reaches another connection first (two servers with one
    // host name), so that every address printed names that device back. The caller holds
    // connectionStatesMutex.
    wxString reportedAddressText(const ConnectionEvent& server, uint32_t address) const;

    // The servers and their devices as the pipe's "LIST" shows them: one line per server and
    // one per device, with the auto-use marks, COM ports and who uses each device. Takes the
    // snapshot lock (and reads settings under it).
    wxString getDeviceTreeText();
    // The client-state document of the pipe's "GET CLIENT STATE": every connection with its
    // server record and its devices, each device with its COM port and the auto-use setting
    // that applies to it (ClientStateXml names the elements). Takes the snapshot lock until
    // the text is printed (and reads settings and peer addresses under it).
    wxString getClientState();

    // Runs the event hooks of one moment of a device ("onClientBeforeBind",
    // "onClientAfterBind", "onClientBeforeUnbind", "onClientAfterUnbind"), looked up for the
    // device on its server, for its kind, for its server: all that exist with runAll, else
    // only the first. Called with the snapshot lock held.
    void runClientHooks(const wxString& hook, const DeviceEvent& device, const ConnectionEvent& server, bool runAll);
    // Runs one hook command and logs its result. A command holding "$ELEVATE$" is started
    // elevated and not waited for; any other is started directly (no shell) and waited for.
    void executeClientHook(const wxString& key, const wxString& command);
    // Stores ("name=command") or removes ("name=REMOVE") one hook under "/Events".
    void storeEventHook(const wxString& text);

    // Writes "0" to every auto-use switch that covers the device and holds "1".
    void turnOffAutoUseForDevice(const wxString& serverName, const wxString& serverSerial,
                                 const wxString& interfaceName, uint16_t idProduct, uint16_t idVendor,
                                 uint32_t address);
    // A use request that the server refused.
    void handleBindAckFailed(const BindAckEvent& event);
    // Keeps a device password that the server accepted, in protected form. With
    // replacingRefused, it takes the place of the device's saved password (the one the lookup
    // finds), which the server refused.
    void savePresavedPassword(const wxString& serverName, uint32_t address, const wxString& password,
                              bool replacingRefused = false);
    // The saved password of a device, empty when there is none. Takes the snapshot lock.
    wxString findPresavedPassword(uint32_t address, uint16_t connectionId);

    // Auto-use: the use of a device that a switch covers, after "/General/AutoUseDelaySec".
    void startAutoUse(uint32_t address, uint16_t connectionId);
    // Posts the toggle eventId (51, 52 or 53) for a device the snapshots know.
    void postAutoUseToggleForDevice(uint32_t address, uint16_t connectionId, int eventId);

    // Debug mode (switched by EVT_DEBUG_MODE_REQUEST), and the text sent with its level.
    bool debugMode = false;
    wxString debugText;
    // Devices whose saved password was sent and not yet taken by the server: a second
    // request for the password asks the user instead of sending it again.
    std::vector<DeviceRef> presavedPasswordsSent;
    // Devices whose saved password the server refused on this connection: a password the user
    // then types, asks to keep and the server takes replaces it, so it is not sent again.
    std::vector<DeviceRef> presavedPasswordsRefused;

private:
    // Creates and starts the client driver when there is none; false when it did not start.
    bool prepareClientDriver();
    // The auto-use step of a device announcement, with the snapshot lock held.
    void autoUseOnDeviceState(const ConnectionState& state, const DeviceEvent& device);
    // The saved password of a device of the named server (no lock taken); empty when none.
    wxString presavedPasswordFor(const wxString& serverName, uint32_t address) const;

    // The end of the connections' step of the chain when the program has no connection manager.
    void onShutdownConnections(wxThreadEvent& event);
    // Writes the negation of a lookup switch and starts or stops the named lookups.
    void toggleLookup(const wxString& key, bool fallback, std::initializer_list<const char*> services);
    void installLogTarget();
    // Asks the user for one key's password and answers its set-up.
    void answerKeyPassword(const GetPasswordPayload& request);

    std::unique_ptr<Controller> controller_;
    std::unique_ptr<PipeServer> ipcServer_;
    std::unique_ptr<ServerConnections> connectionManager_;
    std::unique_ptr<ClientDriver> clientDriver_;
    ClientDriverSlot clientDriverSlot_{nullptr};  // clientDriver_, for the connections' threads
    // Bridges dropped after their channel ended, kept for the connections' threads.
    std::vector<std::unique_ptr<ClientDriver>> retiredClientDrivers_;
    CustomLog* log_ = nullptr;  // the framework's active target; the framework owns it
    ThreadLogFlusher logFlusher_;  // hands other threads' records to log_ at the loop's next turn
    ThreadEventBindings bindings_;
    bool redirectTruncated_ = false;  // the -r file is emptied once per process
    wxAppConsole* owner_;
    ConfigStore config_;
    uint64_t run_ = 0;  // this core's run, for its detached threads (DelayedUse.h)
    OneAtATime<GetPasswordPayload> keyPrompts_{kMaxWaitingKeyPasswordPrompts};
};
