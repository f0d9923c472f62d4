#pragma once

#include "core/PipeServer.h"
#include "core/ThreadEventBindings.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class Application;
class IPCCommandLine;
class ListenFor;
class LocalApplication;
class SyncClass;

// The server end of the pipe "\\.\pipe\qoclient": every request that a client sends is
// handed to the command interpreter on the event-loop thread, and its reply goes back on
// the same pipe. Commands whose outcome arrives later (a device coming into use) register a
// ListenFor that the device events wake.
class IPCServer : public wxObject, public PipeServer {
public:
    // What the server shares with its client threads, which may outlive it.
    struct Shared {
        std::atomic<bool> stop{false};
        std::mutex listMutex;
        std::vector<ListenFor*> waiting;  // entries waiting for an event, in registration order
        std::set<SyncClass*> inFlight;    // requests waiting for the interpreter's reply
        int exchanges = 0;                // requests read whose reply is not written yet
        std::condition_variable exchangesDone;
    };

    // Binds the handlers of the device events (15), the pipe requests (91), the reverse
    // client lists (78) and, in the service, the password requests (80) on the application
    // object.
    IPCServer(Application* app, bool serviceFlag);
    ~IPCServer() override;
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Starts accepting clients; true when the connection thread runs.
    bool start() override = 0;
    // Unbinds the three handlers. Implementations then end the connection thread and answer
    // every request still waiting with "FAILED", so that no client thread hangs.
    void stop() override;
    virtual void connectionThreadRoutine() = 0;

    // Registers a waiting object for a device of a connection. The pipe thread that carries
    // the request waits on it and deletes it.
    ListenFor* listenFor(uint32_t address, uint16_t connectionId, int wantedState);
    // Registers an entry made elsewhere (the reverse-client list keys its entry by serial).
    void addListener(ListenFor* entry);

    bool serviceFlag() const { return serviceFlag_; }
    Application* application() const { return app_; }

    // Reads a device address argument: one decimal number (leading white space allowed),
    // connection id in its high 32 bits and device address in its low 32; or a server's host
    // name, a point and the decimal device address, the host name matching exactly the one
    // of a connection in the core's snapshots. False for anything else.
    bool parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId) const;

    // The report texts of "HELP", "LIST", "DEVICE INFO" and "SERVER INFO". The device and
    // server texts are empty when nothing matches.
    wxString helpText() const;
    wxString listDevices() const;
    wxString deviceInfo(uint32_t address, uint16_t connectionId) const;
    wxString serverInfo(const wxString& serverName) const;

    // The "EVT" request: rebuilds a thread event that a service's front end forwarded (one
    // payload's XML form, SerializablePayload::toXml) and posts it. Only the forwarded ids
    // are taken, each with its own payload class; a hook-storing custom event or a driver
    // command needs a privileged peer. "OK" once posted, else an "ERROR" text and nothing
    // is posted.
    static wxString postSerializedEvent(const wxString& xml, bool privilegedPeer);

    // What a user must do to use a password-protected device where no window can ask for
    // the password; the "USE" request for it replies kRefusedPrefix and this text.
    static wxString passwordNeededText(uint32_t address, uint16_t connectionId, bool askUserName);
    static constexpr const char* kRefusedPrefix = "FAILED: ";

    void handleDeviceEvent(wxThreadEvent& event);
    // In the service: a server wants a password for a device. Logs how to give it and ends the
    // waits of the "USE" requests for the device with that text.
    void handlePasswordRequest(wxThreadEvent& event);
    void handleIPCRequest(wxThreadEvent& event);
    void handleListReverseClientsAck(wxThreadEvent& event);

protected:
    // Turns one request text into its reply (and the events it posts). A command whose
    // outcome arrives later stores a ListenFor in sync before it posts its event.
    // sync.peerUid names the peer for the commands that only a privileged peer may make.
    virtual wxString interpret(const wxString& request, SyncClass& sync);

    std::shared_ptr<Shared> shared_;
    bool serviceFlag_;
    std::thread connectionThread_;
    Application* app_;
    // The same object when it is the local core (whose connection snapshots the address
    // commands and reports read); null otherwise.
    LocalApplication* local_;
    ThreadEventBindings bindings_;

private:
    // The configuration reads of the reports; the fallback when there is no application.
    bool readBool(const wxString& key, bool fallback) const;
    wxString readString(const wxString& key, const wxString& fallback) const;
};
