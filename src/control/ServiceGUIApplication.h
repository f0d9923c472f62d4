#pragma once

#include "control/ServiceStatePoller.h"
#include "core/Application.h"
#include "core/ThreadEventBindings.h"
#include "platform/win32/ProcessLauncher.h"

#include <tinyxml2.h>
#include <wx/app.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class Controller;
class wxThreadEvent;

// The graphical front end of a running service: it holds no connections and no
// configuration of its own. Settings are read and written with pipe commands, the user's
// requests are forwarded to the service, and the tree follows the service's state by
// polling its client-state document.
class ServiceGUIApplication : public wxApp, public Application {
public:
    using PipeCall = ServiceStatePoller::PipeCall;

    ServiceGUIApplication();
    // With another pipe than the service's (tests).
    explicit ServiceGUIApplication(PipeCall pipe);
    ~ServiceGUIApplication() override;

    bool OnInit() override;

    // The framework's log-off query: ends the process.
    void onQueryEndSession(wxCloseEvent& event);

    // Application, over the pipe. A write fails when the pipe call fails or the service
    // refuses it ("ERROR..."); a read that fails gives empty, 0 or false.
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

    // The records of the client-state document's elements.
    static ConnectionEvent connectionEventFromXml(const tinyxml2::XMLElement& element);
    static DeviceEvent deviceEventFromXml(const tinyxml2::XMLElement& element);

    // Binds the forwarders of the user's requests on the bus; unbindForwarders removes them
    // and waits for the use requests still under way.
    void bindForwarders();
    void unbindForwarders();
    size_t forwarderCount() const { return forwarders_.count(); }

    // The exit request: ends the front end. A restart of the service (after saved settings)
    // is handed to this program started elevated with "-w" and waited for, so that a restart
    // that did not happen is told to the user.
    void shutdown(wxThreadEvent& event);
    // How shutdown starts the program again (tests replace it).
    std::function<platform::LaunchResult(const platform::LaunchRequest&)> launch = platform::launchProcess;

private:
    bool call(const wxString& command, wxString& reply) const;
    bool write(const wxString& command);

    template <class P>
    void forwardPayload(wxThreadEvent& event);
    void forwardAutoFind(wxThreadEvent& event);
    void forwardAutoUseAll(wxThreadEvent& event);
    void forwardReverse(wxThreadEvent& event);
    void forwardSSLReverse(wxThreadEvent& event);
    void forwardListReverse(wxThreadEvent& event);
    void onInstallServiceRequest(wxThreadEvent& event);

    // A use request goes as the pipe's "USE", which waits for the outcome, on a thread of
    // its own so the window stays live; a refusal for a password comes back as a box.
    void forwardUse(wxThreadEvent& event);
    void joinUseForwards(bool finishedOnly);
    struct UseForward {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    PipeCall pipe_;
    ThreadEventBindings forwarders_;
    ThreadEventBindings shutdownResume_;  // the exit, held while a dialog runs, goes on
    std::vector<UseForward> useForwards_;
    std::unique_ptr<Controller> controller_;
    std::unique_ptr<ServiceStatePoller> poller_;
    bool uninstallRequested_ = false;
};
