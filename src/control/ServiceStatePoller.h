#pragma once

#include "core/AddressConnIdStringPayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

#include <tinyxml2.h>
#include <wx/string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// One event that a pass over the client-state document asks to post.
struct StatePosting {
    int eventId = 0;  // EVT_CONNECTION_STATE, EVT_DEVICE_STATE or EVT_DEVICE_COM_PORT
    ConnectionEvent connection;
    DeviceEvent device;
    AddressConnIdStringPayload comPort;
};

// Turns successive client-state documents into the connection and device events a local
// instance would have sent: an element whose printed form does not occur in the previous
// reply is new or changed; a connection or device of the previous document that is missing
// now has closed (state 8) or gone (state 0).
class ClientStateDiff {
public:
    ClientStateDiff() = default;
    ClientStateDiff(const ClientStateDiff&) = delete;
    ClientStateDiff& operator=(const ClientStateDiff&) = delete;

    // Compares reply with the previous one and appends the events to post. False when the
    // reply is not XML: the previous state is then dropped, so that the next good reply
    // counts as entirely new.
    bool next(const std::string& reply, std::vector<StatePosting>& postings);

private:
    std::unique_ptr<tinyxml2::XMLDocument> previous_;
    std::string previousReply_;
};

// The thread of the service front end that follows the service's state: once a second it
// fetches "GET CLIENT STATE" and posts what changed on the thread-event bus. A failed
// request or a reply that is not a document is reported once through the failure handler,
// which runs on the main thread.
class ServiceStatePoller {
public:
    using PipeCall = std::function<bool(const wxString& command, wxString& reply, wxString& error)>;
    using FailureHandler = std::function<void(const wxString& message)>;

    // failure: by default shows the message in a box and then asks the program to exit.
    ServiceStatePoller(PipeCall pipe, FailureHandler failure = FailureHandler());
    ~ServiceStatePoller();
    ServiceStatePoller(const ServiceStatePoller&) = delete;
    ServiceStatePoller& operator=(const ServiceStatePoller&) = delete;

    // False when the thread cannot be started.
    bool start();
    // Sets the stop flag and waits for the thread (at most about a second).
    void stop();
    // One pass without the wait: fetch, compare, post.
    void pollOnce();

    static void showFailureAndExit(const wxString& message);

private:
    void run();
    void reportFailure(const wxString& message);

    PipeCall pipe_;
    FailureHandler failure_;
    ClientStateDiff diff_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failureReported_{false};
    std::thread thread_;
};
