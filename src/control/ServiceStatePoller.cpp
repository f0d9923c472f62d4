/*
 * Follows the service from a background thread: after each pause of a second it fetches the
 * client-state XML, works out what changed since the last reply and posts only that to the bus.
 * ClientStateDiff keeps the last reply both as text, to recognise unchanged elements, and as a
 * parsed document, to rebuild the records of those that vanished. A failed call or an unreadable
 * reply goes to the failure handler once; the default one shows a box on the main thread and then
 * asks for the exit.
 */
#include "control/ServiceStatePoller.h"

#include "core/AppExitRequestPayload.h"
#include "core/ClientStateXml.h"
#include "core/ThreadEventBus.h"
#include "core/ThreadEventIds.h"

#include <wx/app.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace {

// next looks for this text inside the previous reply, so it has to match character for character.
// If the service formatted its elements differently, each would count as changed in every pass.
std::string printed(const tinyxml2::XMLElement& element)
{
    tinyxml2::XMLPrinter printer(nullptr, false);
    element.Accept(&printer);
    return printer.CStr();
}

std::string attributeText(const tinyxml2::XMLElement& element, const char* name)
{
    const char* value = element.Attribute(name);
    // A missing attribute comes back as null, from which a std::string must not be built.
    return value != nullptr ? value : "";
}

std::string deviceKey(const tinyxml2::XMLElement& element)
{
    // The separator keeps pairs apart: connection 1 with address 23 gives "1-23", connection 12
    // with address 3 gives "12-3".
    return attributeText(element, "connectionId") + "-" + attributeText(element, "address");
}

bool contains(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Calls visit for each child of each "server" child of the document's root, in order.
template <class Visit>
void forEachServerChild(const tinyxml2::XMLDocument& document, Visit visit)
{
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr) return;
    for (const tinyxml2::XMLElement* server = root->FirstChildElement("server"); server != nullptr;
         server = server->NextSiblingElement("server")) {
        for (const tinyxml2::XMLElement* child = server->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            visit(*child);
    }
}

}  // namespace

// Appends to postings without clearing it: first the new and changed elements in document order,
// then the vanished ones.
bool ClientStateDiff::next(const std::string& reply, std::vector<StatePosting>& postings)
{
    auto current = std::make_unique<tinyxml2::XMLDocument>();
    if (current->Parse(reply.c_str(), reply.size()) != tinyxml2::XML_SUCCESS || current->FirstChildElement() == nullptr) {
        // Forgetting the old state makes the next good reply count as a first one: everything in
        // it is posted, and nothing is reported as gone.
        previous_.reset();
        previousReply_.clear();
        return false;
    }

    std::vector<std::string> seenConnections;
    std::vector<std::string> seenDevices;
    forEachServerChild(*current, [&](const tinyxml2::XMLElement& element) {
        const std::string name = element.Name();
        if (name == "connection") {
            // Noted before the unchanged check returns; otherwise an unchanged connection would
            // look vanished in the second half. Devices are handled the same way.
            seenConnections.push_back(attributeText(element, "connectionId"));
            // A single changed attribute changes the printed text and leads to a posting. On the
            // first pass the previous reply is empty, so nothing is found and every element is
            // posted.
            if (previousReply_.find(printed(element)) != std::string::npos) return;
            StatePosting posting;
            posting.eventId = EVT_CONNECTION_STATE;
            posting.connection = ClientStateXml::connectionEventFromXml(element);
            postings.push_back(posting);
        } else if (name == "device") {
            seenDevices.push_back(deviceKey(element));
            if (previousReply_.find(printed(element)) != std::string::npos) return;
            StatePosting posting;
            posting.eventId = EVT_DEVICE_STATE;
            posting.device = ClientStateXml::deviceEventFromXml(element);
            postings.push_back(posting);
            // The port follows its device's state posting, and is posted only when the device
            // element itself is new or changed.
            if (const char* comPort = element.Attribute("comPortName")) {
                StatePosting port;
                port.eventId = EVT_DEVICE_COM_PORT;
                port.comPort = AddressConnIdStringPayload(posting.device.address, posting.device.connectionId,
                                                          wxString::FromUTF8(comPort));
                postings.push_back(port);
            }
        }
    });

    if (previous_) {
        forEachServerChild(*previous_, [&](const tinyxml2::XMLElement& element) {
            const std::string name = element.Name();
            // Matched by id, not by text, so a connection that merely changed is not reported as
            // gone.
            if (name == "connection" && !contains(seenConnections, attributeText(element, "connectionId"))) {
                StatePosting posting;
                posting.eventId = EVT_CONNECTION_STATE;
                posting.connection = ClientStateXml::connectionEventFromXml(element);
                // The vanished connection is posted with its last known record and only the state
                // replaced. If the old reply had connections 1 and 2 and the new one only 1,
                // connection 2 is posted with state 8, once, as the next pass compares with the
                // new document.
                posting.connection.state = 8;
                postings.push_back(posting);
            } else if (name == "device" && !contains(seenDevices, deviceKey(element))) {
                StatePosting posting;
                posting.eventId = EVT_DEVICE_STATE;
                posting.device = ClientStateXml::deviceEventFromXml(element);
                posting.device.state = 0;
                postings.push_back(posting);
            }
        });
    }

    // Both forms of the reply must be replaced together, since the next pass uses the text for
    // changes and the document for removals.
    previous_ = std::move(current);
    previousReply_ = reply;
    return true;
}

ServiceStatePoller::ServiceStatePoller(PipeCall pipe, FailureHandler failure)
    : pipe_(std::move(pipe)), failure_(failure ? std::move(failure) : FailureHandler(&showFailureAndExit))
{
}

ServiceStatePoller::~ServiceStatePoller() { stop(); }

bool ServiceStatePoller::start()
{
    // Cleared before the thread starts, or run would end at once after an earlier stop. start must
    // not be called while the thread is running, because assigning over a joinable std::thread
    // ends the process.
    stop_ = false;
    try {
        thread_ = std::thread(&ServiceStatePoller::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Blocks until a pass under way is finished, including its pipe call. It can be called repeatedly,
// but not from the polling thread, which cannot join itself; a failure handler runs on that
// thread.
void ServiceStatePoller::stop()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ServiceStatePoller::run()
{
    using namespace std::chrono;
    while (!stop_) {
        // One second between passes, in short steps so that a stop is seen at once.
        const auto until = steady_clock::now() + seconds(1);
        while (!stop_ && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
        // The wait above also ends on a stop, and then no further pipe call is made.
        if (stop_) break;
        pollOnce();
    }
}

void ServiceStatePoller::pollOnce()
{
    wxString reply, error;
    if (!pipe_("GET CLIENT STATE", reply, error)) {
        reportFailure(wxString::Format("Polling service failed (%s)", error));
        return;
    }
    std::vector<StatePosting> postings;
    // All postings are collected before the first is sent, so a reply that cannot be parsed
    // changes nothing on the bus.
    if (!diff_.next(std::string(reply.utf8_str()), postings)) {
        reportFailure(wxString::Format("Parsing polling xml failed (%s)", reply));
        return;
    }
    for (const StatePosting& posting : postings) {
        // The event id tells which of the posting's records was filled in.
        if (posting.eventId == EVT_CONNECTION_STATE)
            ThreadEventBus::postPayload(EVT_CONNECTION_STATE, posting.connection);
        else if (posting.eventId == EVT_DEVICE_STATE)
            ThreadEventBus::postPayload(EVT_DEVICE_STATE, posting.device);
        else
            ThreadEventBus::postPayload(EVT_DEVICE_COM_PORT, posting.comPort);
    }
}

void ServiceStatePoller::reportFailure(const wxString& message)
{
    // The front end ends after the first failure; further passes until then add no boxes.
    if (failureReported_.exchange(true)) return;
    failure_(message);
}

void ServiceStatePoller::showFailureAndExit(const wxString& message)
{
    // Windows belong to the main thread: the box is shown there, and the exit request
    // follows once it has been closed.
    wxEvtHandler* bus = ThreadEventBus::target();
    if (bus == nullptr) return;
    // Runs after this function has returned, so the message is captured by value.
    bus->CallAfter([message] {
        wxMessageBox(message, "Velantra", wxOK | wxICON_ERROR);
        AppExitRequestPayload exit;
        exit.askConfirmation = false;
        ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
    });
}
