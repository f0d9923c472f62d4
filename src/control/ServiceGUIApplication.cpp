/*
 * Runs the graphical front end as a client of the service: settings reads and writes become
 * comma-separated text commands sent through one pipe function, and events from the bus become
 * commands through bound forwarders. OnInit checks who answers on the pipe and its version before
 * it binds the forwarders, creates the controller and starts the poller, which brings the
 * service's state back to the bus. shutdown takes these down in the order controller, forwarders,
 * poller, and may then start the program again elevated. Among the forwarders only the use request
 * gets a thread of its own; the others hold the delivering thread until the pipe has answered.
 */
#include "control/ServiceGUIApplication.h"

#include "control/IPCClient.h"
#include "control/IPCServer.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/ClientStateXml.h"
#include "core/Controller.h"
#include "core/CoreComponents.h"
#include "core/HostPortPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/ProcessEntry.h"
#include "platform/win32/NamedMutex.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"
#include "core/ThreadEventIds.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/Translation.h"
#include "core/Version.h"
#include "platform/win32/ProcessLauncher.h"

#include <wx/msgdlg.h>
#include <wx/tokenzr.h>

#include <cstdlib>

namespace {

// The oldest service that answers everything the front end asks.
constexpr int kLowestService[3] = {3, 9, 7};

void showBox(const wxString& text, long icon)
{
    wxMessageBox(text, core::kProductDisplayName, wxOK | icon);
}

// The leading decimal number of text; 0 when there is none. whole tells whether the text
// was that number and nothing else.
long leadingNumber(const wxString& text, bool* whole = nullptr)
{
    // The UTF-8 copy has to stay alive as long as end, which points into it. "12ab" gives 12 with
    // whole false, and an empty text gives 0 with whole false.
    const std::string s(text.utf8_str());
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number look out of range.
    errno = 0;
    const long value = std::strtol(s.c_str(), &end, 10);
    if (whole != nullptr) *whole = end != s.c_str() && *end == '\0' && errno == 0;
    return end == s.c_str() ? 0 : value;
}

}  // namespace

ServiceGUIApplication::ServiceGUIApplication() : ServiceGUIApplication(PipeCall(&sendIPCCommand)) {}

ServiceGUIApplication::ServiceGUIApplication(PipeCall pipe) : pipe_(std::move(pipe))
{
    attachedToService = true;
}

ServiceGUIApplication::~ServiceGUIApplication()
{
    // Waits for every use request, finished or not: destroying a std::thread that is still
    // joinable ends the process. After a regular shutdown the list is empty and the poller is
    // gone, so both steps do nothing.
    joinUseForwards(false);
    if (poller_) poller_->stop();
}

void ServiceGUIApplication::onQueryEndSession(wxCloseEvent&)
{
    // This leaves without going through shutdown, so the controller is not closed and no relaunch
    // for a restart or removal takes place.
    std::exit(0);
}

// Drops the pipe's error text, so callers learn only whether the call went through. OnInit calls
// pipe_ directly because it shows that text.
bool ServiceGUIApplication::call(const wxString& command, wxString& reply) const
{
    wxString error;
    return pipe_(command, reply, error);
}

bool ServiceGUIApplication::write(const wxString& command)
{
    wxString reply;
    return call(command, reply) && !reply.StartsWith("ERROR");
}

bool ServiceGUIApplication::configWriteString(const wxString& key, const wxString& value)
{
    return write(wxString::Format("CONFIG_WRITE_STRING,%s,%s", key, value));
}

bool ServiceGUIApplication::configWriteBool(const wxString& key, bool value)
{
    return write(wxString::Format("CONFIG_WRITE_BOOL,%s,%d", key, value ? 1 : 0));
}

bool ServiceGUIApplication::configWriteInt(const wxString& key, long value, bool flush)
{
    return write(wxString::Format("CONFIG_WRITE_INT,%s,%ld,%d", key, value, flush ? 1 : 0));
}

bool ServiceGUIApplication::configReadString(const wxString& key, wxString& value) const
{
    wxString reply;
    // value is assigned only after a successful call, so whatever the caller put in it survives a
    // failure.
    if (!call(wxString::Format("CONFIG_READ_STRING,%s", key), reply)) return false;
    value = reply;
    return true;
}

bool ServiceGUIApplication::configReadString(const wxString& key, wxString& value, const wxString& fallback) const
{
    wxString reply;
    if (!call(wxString::Format("CONFIG_READ_STRING,%s,%s", key, fallback), reply)) return false;
    value = reply;
    return true;
}

// The fallback travels inside the command and is not applied here. When the pipe fails, asking for
// a language with fallback "EN-US" gives an empty string, not "EN-US".
wxString ServiceGUIApplication::configReadString(const wxString& key, const wxString& fallback) const
{
    wxString reply;
    return call(wxString::Format("CONFIG_READ_STRING,%s,%s", key, fallback), reply) ? reply : wxString();
}

// The two failures leave value in different states: a failed pipe call does not touch it, while a
// reply that is not a whole number sets it to the fallback. With fallback 5, the reply "7x" gives
// value 5 and false.
bool ServiceGUIApplication::configReadLong(const wxString& key, long& value, long fallback) const
{
    wxString reply;
    if (!call(wxString::Format("CONFIG_READ_LONG,%s,%ld", key, fallback), reply)) return false;
    bool whole = false;
    const long number = leadingNumber(reply, &whole);
    value = whole ? number : fallback;
    return whole;
}

long ServiceGUIApplication::configReadLong(const wxString& key, long fallback) const
{
    wxString reply;
    // More lenient than the overload above: "7x" counts as 7, and a reply without a leading number
    // as 0. A failed call also gives 0, whatever the fallback.
    return call(wxString::Format("CONFIG_READ_LONG,%s,%ld", key, fallback), reply) ? leadingNumber(reply) : 0;
}

int ServiceGUIApplication::configReadInt(const wxString& key, int fallback) const
{
    wxString reply;
    return call(wxString::Format("CONFIG_READ_INT,%s,%d", key, fallback), reply) ? static_cast<int>(leadingNumber(reply))
                                                                                 : 0;
}

bool ServiceGUIApplication::configReadBool(const wxString& key, bool fallback) const
{
    wxString reply;
    if (!call(wxString::Format("CONFIG_READ_BOOL,%s,%d", key, fallback ? 1 : 0), reply)) return false;
    // The comparison is case-sensitive, and any other reply counts as false, even when the
    // fallback was true.
    return reply == "1" || reply == "TRUE";
}

wxString ServiceGUIApplication::getConnectionIPAsString(uint16_t connectionId) const
{
    wxString reply;
    return call(wxString::Format("GET_CONNECTION_IP_AS_STRING,%u", unsigned(connectionId)), reply) ? reply : wxString();
}

wxString ServiceGUIApplication::getSSLPeerInfoString(uint16_t connectionId) const
{
    wxString reply;
    return call(wxString::Format("GET_SSL_PEER_INFO_STRING,%u", unsigned(connectionId)), reply) ? reply : wxString();
}

ConnectionEvent ServiceGUIApplication::connectionEventFromXml(const tinyxml2::XMLElement& element)
{
    return ClientStateXml::connectionEventFromXml(element);
}

DeviceEvent ServiceGUIApplication::deviceEventFromXml(const tinyxml2::XMLElement& element)
{
    return ClientStateXml::deviceEventFromXml(element);
}

// Sends the event's payload as "EVT," followed by its XML. The event id goes into the XML, which
// is what lets one payload type serve several requests, such as adding and removing a hub. An
// event without a usable payload is dropped, and the service's answer is not looked at.
template <class P>
void ServiceGUIApplication::forwardPayload(wxThreadEvent& event)
{
    P payload;
    if (!ThreadEventBus::takePayload(event, payload)) return;
    wxString reply;
    call("EVT," + payload.toXml(event.GetId()), reply);
}

void ServiceGUIApplication::forwardAutoFind(wxThreadEvent&)
{
    wxString reply;
    // The command is the whole request; neither the event nor the reply is read, so a failed call
    // passes silently. The next three forwarders work the same way.
    call("AUTOFIND", reply);
}

void ServiceGUIApplication::forwardAutoUseAll(wxThreadEvent&)
{
    wxString reply;
    call("AUTO USE ALL", reply);
}

void ServiceGUIApplication::forwardReverse(wxThreadEvent&)
{
    wxString reply;
    call("REVERSE", reply);
}

void ServiceGUIApplication::forwardSSLReverse(wxThreadEvent&)
{
    wxString reply;
    call("SSLREVERSE", reply);
}

// The one forwarder that brings an answer back: the reply is posted to the bus as the client list,
// together with the serial it was asked for, so a receiver can tell which server it belongs to.
// When the call fails nothing is posted.
void ServiceGUIApplication::forwardListReverse(wxThreadEvent& event)
{
    StringPayload serial;
    if (!ThreadEventBus::takePayload(event, serial)) return;
    wxString reply;
    if (!call(wxString::Format("LIST REVERSE,%s", serial.string), reply)) return;
    ListReverseClientsAckPayload list;
    list.serverSerial = serial.string;
    list.clientList = reply;
    ThreadEventBus::postPayload(EVT_REVERSE_CLIENTS_LIST, list);
}

void ServiceGUIApplication::onInstallServiceRequest(wxThreadEvent&)
{
    // Here the request means the opposite of a local instance's: remove the service.
    uninstallRequested_ = true;
    // The flag above must be set before the exit is requested, because shutdown reads it to choose
    // the relaunch switch.
    AppExitRequestPayload exit;
    exit.askConfirmation = false;
    ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
}

// Each template argument has to be the payload type the event is posted with, since forwardPayload
// takes the payload out as that type. A new user request needs a line here to reach the service.
void ServiceGUIApplication::bindForwarders()
{
    using S = ServiceGUIApplication;
    ThreadEventBindings& b = forwarders_;
    b.bind(EVT_CUSTOM_COMMAND, &S::forwardPayload<StringPayload>, this);
    b.bind(EVT_STOP_USING_DEVICE_REQUEST, &S::forwardPayload<QualifiedAddressPayload>, this);
    b.bind(EVT_STOP_USING_DEVICE, &S::forwardPayload<QualifiedAddressPayload>, this);
    b.bind(EVT_USE_DEVICE_REQUEST, &S::forwardUse, this);
    b.bind(EVT_PRESAVED_PASSWORD, &S::forwardPayload<AddressConnIdStringPayload>, this);
    b.bind(EVT_IGNORE_DEVICE_REQUEST, &S::forwardPayload<IgnoreDevicePayload>, this);
    b.bind(EVT_CUSTOM_EVENT_REQUEST, &S::forwardPayload<AddressConnIdStringPayload>, this);
    // The exit is handled in this process and no command is sent for it, so closing the front end
    // does not ask the service to end.
    b.bind(EVT_APP_EXIT_REQUEST, &S::shutdown, this);
    b.bind(EVT_SET_DEVICE_NICKNAME, &S::forwardPayload<SetDeviceNicknamePayload>, this);
    b.bind(EVT_TOGGLE_AUTOFIND, &S::forwardAutoFind, this);
    b.bind(EVT_TOGGLE_AUTO_USE_ALL, &S::forwardAutoUseAll, this);
    b.bind(EVT_TOGGLE_AUTO_USE_HUB, &S::forwardPayload<ToggleAutoUsePayload>, this);
    b.bind(EVT_TOGGLE_AUTO_USE_PORT, &S::forwardPayload<ToggleAutoUsePayload>, this);
    b.bind(EVT_TOGGLE_AUTO_USE_DEVICE, &S::forwardPayload<ToggleAutoUsePayload>, this);
    b.bind(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &S::forwardPayload<ToggleAutoUsePayload>, this);
    b.bind(EVT_RENAME_SERVER, &S::forwardPayload<RenameServerPayload>, this);
    b.bind(EVT_USE_DEVICE_WITH_PASSWORD, &S::forwardPayload<AddressConnIdStringPayload>, this);
    b.bind(EVT_TOGGLE_REVERSE_LOOKUP, &S::forwardReverse, this);
    b.bind(EVT_TOGGLE_SSL_REVERSE_LOOKUP, &S::forwardSSLReverse, this);
    b.bind(EVT_MANUAL_HUB_ADD, &S::forwardPayload<HostPortPayload>, this);
    b.bind(EVT_MANUAL_HUB_REMOVE, &S::forwardPayload<HostPortPayload>, this);
    b.bind(EVT_LUMACAST_HUB_ADD, &S::forwardPayload<StringPayload>, this);
    b.bind(EVT_LUMACAST_HUB_REMOVE, &S::forwardPayload<StringPayload>, this);
    b.bind(EVT_LIST_REVERSE_CLIENTS, &S::forwardListReverse, this);
    b.bind(EVT_ADD_REVERSE_CLIENT, &S::forwardPayload<ReversePayload>, this);
    b.bind(EVT_REMOVE_REVERSE_CLIENT, &S::forwardPayload<ReversePayload>, this);
    b.bind(EVT_INSTALL_SERVICE_REQUEST, &S::onInstallServiceRequest, this);
}

void ServiceGUIApplication::unbindForwarders()
{
    // Unbinding comes first so that no new use request can start while the running ones are waited
    // for.
    forwarders_.unbindAll();
    joinUseForwards(false);
}

void ServiceGUIApplication::forwardUse(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!ThreadEventBus::takePayload(event, device)) return;
    // Clears away the threads that are already done, so the list does not grow with each request.
    // Those still waiting for an outcome are left alone and do not block this one.
    joinUseForwards(true);
    // The numeric address form: connection id in the high 32 bits.
    const wxString command =
        wxString::Format("USE,%llu", (static_cast<unsigned long long>(device.connectionId) << 32) | device.address);
    // The flag is shared by the thread and its list entry, so its address stays valid when the
    // vector moves its entries. The thread works on copies of the pipe and the command and does
    // not touch this object.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([pipe = pipe_, command, finished] {
        wxString reply, error, reason;
        // StartsWith puts the text after the prefix into reason, and that alone is shown. It goes
        // over the bus because this is not the window's thread. Other failures of the request show
        // no box here.
        if (pipe(command, reply, error) && reply.StartsWith(IPCServer::kRefusedPrefix, &reason))
            ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent(reason, wxOK | wxICON_WARNING));
        *finished = true;
    });
    useForwards_.push_back({std::move(thread), finished});
}

void ServiceGUIApplication::joinUseForwards(bool finishedOnly)
{
    for (auto it = useForwards_.begin(); it != useForwards_.end();) {
        // With finishedOnly, entries whose flag is not yet set are skipped, so the join below
        // returns almost at once. Without it, the join lasts until the pipe call has come back.
        if (finishedOnly && !*it->finished) {
            ++it;
            continue;
        }
        // The join must come before the erase, as destroying or overwriting a joinable std::thread
        // ends the process.
        it->thread.join();
        it = useForwards_.erase(it);
    }
}

// A false return keeps the framework from entering its main loop. The checks run from the cheapest
// question to the version, and nothing is bound or created until all have passed.
bool ServiceGUIApplication::OnInit()
{
    wxString reply, error;
    if (!pipe_("IS SERVICE", reply, error)) {
        showBox("The Velantra service is not currently running.\n\nPlease install/start the service first",
                wxICON_WARNING);
        return false;
    }
    if (reply != "TRUE") {
        // Another, non-service instance answered: bring it to the front instead.
        pipe_("SHOW", reply, error);
        return false;
    }
    if (!pipe_("VERSION", reply, error)) {
        showBox(wxString::Format(
                    "There was an error communicating with the service, please restart the service (%s)", error),
                wxICON_WARNING);
        return false;
    }
    // The call itself worked but the command was refused, which is taken as a service older than
    // the lowest version accepted.
    if (reply.StartsWith("ERROR:")) {
        showBox(wxString::Format(
                    "You need to upgrade your client/service to at least version 3.9.7 to use the service GUI (%s)",
                    reply),
                wxICON_ERROR);
        return false;
    }
    int version[3] = {0, 0, 0};
    wxArrayString parts = wxStringTokenize(reply, ".", wxTOKEN_RET_EMPTY_ALL);
    // Missing or non-numeric parts count as 0 and parts after the third are ignored: "3.10"
    // becomes 3, 10, 0.
    for (size_t i = 0; i < 3 && i < parts.size(); ++i) version[i] = static_cast<int>(leadingNumber(parts[i]));
    // Compares part by part as numbers, not as text. 3.10.0 passes because 10 is above 9 in the
    // second part, 3.9.6 is turned away, and 3.9.7 passes because it is not less than itself.
    if (std::lexicographical_compare(version, version + 3, kLowestService, kLowestService + 3)) {
        showBox(wxString::Format("You need to upgrade your client/service to at least version 3.9.7 to use the "
                                 "service GUI. The service is running %d.%d.%d",
                                 version[0], version[1], version[2]),
                wxICON_ERROR);
        return false;
    }

    // Bound before the controller exists, so that requests it posts already have a forwarder.
    bindForwarders();
    CurrentLanguage = configReadString("/General/Language", "EN-US");
    qualifyByName = configReadBool("/General/QualifyByName", true);
    qualifyByInterface = configReadBool("/General/QualifyByInterface", false);

    controller_.reset(coreComponents().createController("service", this, true, false));
    // The poller gets its own copy of the pipe function and calls it from its thread, so the
    // function has to bear calls from several threads at a time.
    poller_ = std::make_unique<ServiceStatePoller>(pipe_);
    if (!poller_->start()) {
        wxLogFatalError("The state of the service cannot be followed: no thread");
        return false;
    }
    if (controller_) controller_->run();
    return true;
}

void ServiceGUIApplication::shutdown(wxThreadEvent&)
{
    // The exit comes in the nested loop of whatever runs modally (the box of a failed poll
    // is shown inside an open dialog's run): the main window destroyed from under a running
    // dialog crashed the front end when the run came back to it. The controller ends its
    // dialogs, and the exit goes on once the stack is clear.
    if (controller_ && controller_->holdShutdown()) {
        // More exit requests can arrive while a dialog still holds the exit; the count check keeps
        // the resume handler from being bound twice.
        if (shutdownResume_.count() == 0) shutdownResume_.bind(EVT_SHUTDOWN_FINISH, &ServiceGUIApplication::shutdown, this);
        return;
    }
    shutdownResume_.unbindAll();
    // The controller goes first, while the forwarders are still bound. The two steps after it can
    // block, one until running use requests have their outcome, the other until the current poll
    // is over.
    if (controller_) {
        controller_->shutdown();
        controller_.reset();
    }
    unbindForwarders();
    if (poller_) {
        poller_->stop();
        poller_.reset();
    }
    // Removal wins over a restart when both are asked for, and with neither the front end just
    // ends.
    const char* relaunch = uninstallRequested_ ? "-u" : restartRequest ? "-w" : nullptr;
    if (relaunch != nullptr) {
        platform::LaunchRequest request;
        request.program = platform::executablePath();
        request.args = {relaunch};
        request.elevated = true;
        // "-w" starts the front end again when it is done: this one lets go of its claim
        // first, or the new one would find it and end at once.
        request.wait = request.args[0] == "-w";
        if (request.wait) core::processState().frontEndMutex.reset();
        const platform::LaunchResult result = launch(request);
        // Only the restart is checked: it counts as failed when the program did not start, did not
        // exit or exited with a code other than 0. The removal is neither waited for nor reported
        // on.
        if (request.wait && (result.error != 0 || !result.exited || result.exitCode != 0))
            showBox("The settings were saved, but the service was not restarted, so they take effect only when "
                    "it next starts. Restarting the service needs an administrator.",
                    wxICON_WARNING);
    }
    // The main loop ends and the process with it, exit code 0.
    ExitMainLoop();
}
