#pragma once

#include "core/ThreadEventBindings.h"
#include "platform/win32/Socket.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <wx/event.h>
#include <wx/string.h>

class Application;
class Transport;

// One way of finding servers: multicast DNS, the manual list, or a listener for servers that
// connect in. Each service is addressed by its name through the lookup-control event (start,
// stop, refresh; an empty name addresses every service) and reports every server it finds
// as a found-server event that hands the server's transport to the connection manager.
// Created, controlled and shut down on the event-loop thread.
class LookupService : public wxEvtHandler {
public:
    // Binds the lookup-control handler on the application object.
    LookupService(Application* app, const wxString& name, const wxString& description);
    ~LookupService() override;
    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    // Unbinds the service's handlers; called by the connection manager just before it deletes it.
    virtual void shutdown();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    // Handler of EVT_LOOKUP_CONTROL: acts when the event names this service or none, and
    // always passes the event on to the other services.
    void onLookupStateControl(wxThreadEvent& event);

    // Hands a found server's transport to the connection manager (any thread). The transport
    // passes with the call.
    void postServerFound(Transport* transport, const wxString& name);

    const wxString& name() const { return name_; }
    const wxString& description() const { return description_; }

protected:
    // A transport for a found server, with the transport settings of the configuration:
    // outgoing when socket is platform::kInvalidSocket, else around a socket the server opened.
    Transport* newTransport(platform::SocketHandle socket, const wxString& host, int32_t port, bool useTLS) const;

    wxString name_;
    Application* app_;
    wxString description_;
    // For the services that run a worker thread: 1 stopped, 0 running; guarded by lock_.
    int32_t runningState_ = 1;
    std::mutex lock_;
    std::thread worker_;
    std::atomic<bool> stopFlag_{false};
    ThreadEventBindings bindings_;
};
