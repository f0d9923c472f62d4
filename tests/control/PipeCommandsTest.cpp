// The pipe's command language in-process: a started core with its pipe server, requests
// sent through the real pipe, and the events the commands post recorded before the core's
// handlers see them.

#include "control/IPCClient.h"
#include "control/ListenFor.h"
#include "control/SyncClass.h"
#include "control/WindowsIPCServer.h"
#include "core/AppExitRequestPayload.h"
#include "core/ClearAutoUsePayload.h"
#include "core/CoreHarness.h"
#include "core/HostPortPayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/ReversePayload.h"
#include "core/StringPayload.h"
#include "support/InterpreterProbe.h"

#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <future>
#include <map>
#include <regex>
#include <set>

namespace {

using namespace std::chrono_literals;
using coretest::otherUUID;
using coretest::ourUUID;

// The pipe server with its interpreter reachable for a request from a given peer.
using ExposedServer = qotest::InterpreterProbe<WindowsIPCServer>;

// The ids the commands post (and what the core posts for a connection on a use or release).
const int kCommandIds[] = {EVT_USE_DEVICE_REQUEST,
                           EVT_USE_DEVICE_WITH_PASSWORD,
                           EVT_STOP_USING_DEVICE_REQUEST,
                           EVT_STOP_USING_ALL,
                           EVT_STOP_USING_ALL_LOCAL,
                           EVT_RENAME_DEVICE_REQUEST,
                           EVT_SHOW_MAIN_WINDOW,
                           EVT_TOGGLE_AUTOFIND,
                           EVT_CLEAR_LOG,
                           EVT_TOGGLE_REVERSE_LOOKUP,
                           EVT_TOGGLE_SSL_REVERSE_LOOKUP,
                           EVT_TOGGLE_AUTO_USE_ALL,
                           EVT_AUTO_USE_HUB_REQUEST,
                           EVT_AUTO_USE_PORT_REQUEST,
                           EVT_AUTO_USE_DEVICE_REQUEST,
                           EVT_AUTO_USE_DEVICE_PORT_REQUEST,
                           EVT_CLEAR_AUTO_USE,
                           EVT_MANUAL_HUB_ADD,
                           EVT_MANUAL_HUB_REMOVE,
                           EVT_LUMACAST_HUB_ADD,
                           EVT_LUMACAST_HUB_REMOVE,
                           EVT_ADD_REVERSE_CLIENT,
                           EVT_REMOVE_REVERSE_CLIENT,
                           EVT_LIST_REVERSE_CLIENTS,
                           EVT_CUSTOM_EVENT_REQUEST,
                           EVT_RENAME_SERVER_BY_ADDRESS,
                           EVT_APP_EXIT_REQUEST,
                           EVT_USE_DEVICE,
                           EVT_STOP_USING_DEVICE};

// One posted event as a short text: the id, then what its payload holds.
std::string describe(const wxThreadEvent& e)
{
    // The payload types are tried in turn, and the first one the event holds decides the text.
    // Only the event id is certain to be there, so it goes first: a use of device 5 on connection
    // 2 becomes "58:5@2". The event is only read here, and that matters because onCommand() hands
    // the same event to answer_ afterwards, which takes the payload out again.
    std::string text = std::to_string(e.GetId());
    QualifiedAddressPayload qa;
    AddressConnIdStringPayload acs;
    StringPayload sp;
    HostPortPayload hp;
    ReversePayload rp;
    RenameServerByHostnamePortEvent rn;
    ClearAutoUsePayload ca;
    AppExitRequestPayload ex;
    if (ThreadEventBus::holds<QualifiedAddressPayload>(e) && ThreadEventBus::takePayload(e, qa))
        return text + ":" + std::to_string(qa.address) + "@" + std::to_string(qa.connectionId);
    // Same address form as above, with the free text after "=". For USE,hub1.5,secret the record
    // is "81:5@2=secret", which tells a use with a password (81) from a plain one (58).
    if (ThreadEventBus::holds<AddressConnIdStringPayload>(e) && ThreadEventBus::takePayload(e, acs))
        return text + ":" + std::to_string(acs.address) + "@" + std::to_string(acs.connectionId) + "=" +
               acs.string.utf8_string();
    // The quotes are printed even around an empty string, so a held but empty StringPayload
    // ("87:''") differs from an event without any payload ("88"). The expected events in the tests
    // depend on that difference.
    if (ThreadEventBus::holds<StringPayload>(e) && ThreadEventBus::takePayload(e, sp))
        return text + ":'" + sp.string.utf8_string() + "'";
    if (ThreadEventBus::holds<HostPortPayload>(e) && ThreadEventBus::takePayload(e, hp))
        return text + ":" + hp.host.utf8_string() + "|" + std::to_string(hp.port);
    if (ThreadEventBus::holds<ReversePayload>(e) && ThreadEventBus::takePayload(e, rp))
        return text + ":" + rp.serverSerial.utf8_string() + "|" + rp.clientHost.utf8_string() + "|" +
               std::to_string(rp.clientPort);
    if (ThreadEventBus::holds<RenameServerByHostnamePortEvent>(e) && ThreadEventBus::takePayload(e, rn))
        return text + ":" + rn.host.utf8_string() + "|" + std::to_string(rn.port) + "|" + rn.serverName.utf8_string();
    if (ThreadEventBus::holds<ClearAutoUsePayload>(e) && ThreadEventBus::takePayload(e, ca))
        return text + ":" + ca.pattern.utf8_string();
    if (ThreadEventBus::holds<AppExitRequestPayload>(e) && ThreadEventBus::takePayload(e, ex))
        return text + ":ask=" + (ex.askConfirmation ? "1" : "0");
    // Reached when no listed payload was found. A plain event string is printed in quotes only
    // when it is not empty, so AUTO USE HUB without a name is recorded as "56" and with one as
    // "56:'HubOne'". A new payload type needs its own branch above, or its events shrink to the
    // bare id.
    if (!e.GetString().empty()) return text + ":'" + e.GetString().utf8_string() + "'";
    return text;
}

// Fixture for requests against a started core. A test calls start(), feeds in servers and devices
// with server() and announce(), sends requests with ask() or straight to server_->askAs(), and
// compares takeEvents() with the events it expects. Everything but the sending side of the pipe
// runs on the test's own thread, so state changes only while the event loop is being run.
class PipeCommandsTest : public coretest::CoreHarness {
protected:
    void SetUp() override
    {
        CoreHarness::SetUp();
        // Static storage keeps the argument strings valid after SetUp() returns. The examples at
        // the end of the HELP text print this same program path, so the two must be changed
        // together.
        static char program[] = "/opt/velantra/qocl32";
        static char* argv[] = {program, nullptr};
        core::resetProcessState(1, argv);
        savedServerFactory_ = coreComponents().createIPCServer;
        // The factory has to be in place before start(), since starting the core is what creates
        // the pipe server. It hands the new server to the core and keeps only a plain pointer,
        // which the fixture does not delete. The lambda captures this fixture, so it must not
        // outlive it.
        coreComponents().createIPCServer = [this](Application* app, bool service) -> PipeServer* {
            server_ = new ExposedServer(app, service);
            return server_;
        };
    }
    void TearDown() override
    {
        // The recorder goes first, so that events posted while the core shuts down are neither
        // recorded nor answered through answer_. The factory is put back last; left in place, it
        // would hold a pointer to a destroyed fixture when the next test starts a core.
        bindings_.unbindAll();
        CoreHarness::TearDown();
        coreComponents().createIPCServer = savedServerFactory_;
    }

    // Starts the core and records the command ids. The recorder swallows them (so that no
    // toggle, exit or lookup really happens) unless passOn names them.
    void start(const std::string& ini = "", std::set<int> passOn = {})
    {
        // Binding comes after the core has started: wxWidgets runs the handler bound last first,
        // so the recorder gets each event ahead of the core's own handlers. It also means that
        // events handled during the start itself are not in the record.
        startCore(ini);
        // A failed ASSERT leaves only start(), not the test that called it; the test goes on with
        // nothing bound.
        ASSERT_NE(server_, nullptr);
        passOn_ = std::move(passOn);
        for (int id : kCommandIds) bindings_.bind(id, &PipeCommandsTest::onCommand, this);
    }
    void onCommand(wxThreadEvent& event)
    {
        // The event is recorded first, whatever happens to it next. Without Skip() the handling
        // ends here and the core does not see the event; Skip() only marks it for the handlers
        // that follow, so answer_ still runs before them. A test can thus let the core act on a
        // request and answer the second event that the core posts in turn.
        events_.push_back(describe(event));
        if (passOn_.count(event.GetId())) event.Skip();
        if (answer_) answer_(event);
    }

    // A server connection as the connections report it.
    void server(uint16_t id, const wxString& name, const wxString& hostname, const wxString& host = "127.0.0.1",
                int32_t port = 7575, const wxString& serial = "SER1")
    {
        // State 3 is what SERVER INFO prints as "Logged in", and the three version numbers come
        // out as "5.1.2". The UUID is the same one that record() uses for a device held by this
        // client. The connect time lies 5 seconds back, so that the report has a small,
        // predictable duration to print.
        ConnectionEvent e;
        e.connectionId = id;
        e.state = 3;
        e.serverName = name;
        e.hostname = hostname;
        e.host = host;
        e.port = port;
        e.serverSerial = serial;
        e.uuid = ourUUID();
        e.serverMajor = 5;
        e.serverMinor = 1;
        e.serverRevision = 2;
        e.interfaceName = "eth0";
        e.connectedTime = std::time(nullptr) - 5;
        // Draining right after the post makes the core take in the connection before the function
        // returns. Without it, a request sent next could be resolved before the host name is
        // known.
        ThreadEventBus::postPayload(EVT_CONNECTION_STATE, e);
        drainEventLoop();
    }
    // A device as its server announces it: free, or in use by someone (clientId set).
    static DeviceEvent record(uint16_t connectionId, uint32_t address, const wxString& product,
                              const wxString& user = "", bool ours = false)
    {
        // Free or in use follows from the user alone: an empty user gives state 1, any other gives
        // state 3, and ours counts only in the second case. The vendor and product ids are 0x0403
        // and 0x6001 unless the caller changes them, which the auto-use tests rely on.
        DeviceEvent d;
        d.connectionId = connectionId;
        d.address = address;
        d.state = user.empty() ? 1 : 3;
        d.vendor = "FTDI";
        d.product = product;
        d.idVendor = 0x0403;
        d.idProduct = 0x6001;
        d.connectionUUID = ourUUID();
        d.clientId = user;
        // Whose device it is depends on this UUID and not on the user's name: with our UUID the
        // reports print "In-use by you", with the other one they print the user. A waiting USE
        // likewise succeeds only for our UUID. For a free device the field keeps its default.
        if (!user.empty()) d.boundConnectionUUID = ours ? ourUUID() : otherUUID();
        return d;
    }
    void announce(const DeviceEvent& d)
    {
        // As with server(), the event is handled before the function returns, so the next request
        // already finds the device.
        ThreadEventBus::postPayload(EVT_DEVICE_STATE, d);
        drainEventLoop();
    }

    // Sends one request through the pipe from another thread while this one runs the loop.
    std::string ask(const std::string& request, std::chrono::milliseconds deadline = 6000ms)
    {
        // The sending call blocks until its reply comes, and the reply is produced by the loop on
        // this thread; sent from here, the request would wait for itself. The request is captured
        // by value, since it is used on the other thread. When the call reports failure, its error
        // text is returned instead, so a test sees one string in both cases.
        auto reply = std::async(std::launch::async, [request] {
            wxString text, error;
            return sendIPCCommand(wxString::FromUTF8(request), text, error) ? text.utf8_string() : error.utf8_string();
        });
        // The loop runs until the other thread has its reply. The 6000 ms leave room for a command
        // that waits for a device and gives up with "FAILED", which the timing test expects to
        // take at least 2900 ms.
        runEventLoopUntil([&] { return reply.wait_for(0ms) == std::future_status::ready; }, deadline);
        // The reply can arrive while events of the same command are still queued. Draining them
        // first lets a takeEvents() right after ask() return all that this request posted, and
        // keeps leftovers out of the next request's record.
        drainEventLoop();
        return reply.get();
    }
    // Returns the record and leaves it empty, so each call yields only what was posted since the
    // one before.
    std::vector<std::string> takeEvents() { return std::exchange(events_, {}); }

    // Set by the factory when the core creates its pipe server, and null until start() has run.
    // Used for askAs(), which names the peer's user id directly, and for waitingCount().
    ExposedServer* server_ = nullptr;
    std::vector<std::string> events_;
    // Called for every recorded event, including ones with other payloads, so a function put here
    // has to check the id or the payload type itself. Left empty, nobody answers and waiting
    // commands run into their time limit.
    std::function<void(wxThreadEvent&)> answer_;
    ThreadEventBindings bindings_;

private:
    // Ids that the core may also handle. It is empty by default, so commands are recorded without
    // any effect on the core's state.
    std::set<int> passOn_;
    std::function<PipeServer*(Application*, bool)> savedServerFactory_;
};

// A server that answers the waiting commands at once: a use with the device in use by this
// client, a release with it free, a reverse-client list for any named server.
void answerWaits(wxThreadEvent& event)
{
    // The waiting command compares more than the address: the device must be reported by the same
    // connection and in the wanted state. A use is answered with state 3 and our UUID as the
    // holder, a release with state 1 and no holder. With another client's UUID the use would end
    // in "FAILED" instead.
    QualifiedAddressPayload device;
    if (event.GetId() == EVT_USE_DEVICE_REQUEST || event.GetId() == EVT_STOP_USING_DEVICE_REQUEST) {
        ThreadEventBus::takePayload(event, device);
        DeviceEvent d;
        d.address = device.address;
        d.connectionId = device.connectionId;
        d.connectionUUID = ourUUID();
        d.state = event.GetId() == EVT_USE_DEVICE_REQUEST ? 3 : 1;
        if (d.state == 3) d.boundConnectionUUID = ourUUID();
        ThreadEventBus::postPayload(EVT_DEVICE_STATE, d);
    }
    // A use with a password carries a different payload type, so it needs its own branch, but the
    // answer is the same: the device is in state 3 and bound to this client. The password itself
    // is not looked at.
    if (event.GetId() == EVT_USE_DEVICE_WITH_PASSWORD) {
        AddressConnIdStringPayload p;
        ThreadEventBus::takePayload(event, p);
        DeviceEvent d;
        d.address = p.address;
        d.connectionId = p.connectionId;
        d.connectionUUID = d.boundConnectionUUID = ourUUID();
        d.state = 3;
        ThreadEventBus::postPayload(EVT_DEVICE_STATE, d);
    }
    // An empty serial gets no answer on purpose: "LIST REVERSE" without a server then waits for
    // its whole time limit and replies "FAILED", which the table expects next to the event
    // "77:''". The acknowledgement repeats the requested serial, because a list wakes only the
    // request for that server.
    StringPayload serial;
    if (event.GetId() == EVT_LIST_REVERSE_CLIENTS && ThreadEventBus::takePayload(event, serial) &&
        !serial.string.empty()) {
        ListReverseClientsAckPayload ack;
        ack.serverSerial = serial.string;
        ack.clientList = "10.0.0.5:17600";
        ThreadEventBus::postPayload(EVT_REVERSE_CLIENTS_LIST, ack);
    }
}

// One request with its full outcome. The events are compared exactly and in order, and an empty
// list means that the request must not post anything. The text members are plain pointers, so
// strings built at run time must live as long as the rows.
struct Row {
    const char* request;
    const char* reply;  // exact, or the beginning when prefix is set
    std::vector<std::string> events;
    bool prefix = false;
};

TEST_F(PipeCommandsTest, EveryCommandAnswersItsGoodCallsAndRefusesBadAddressesAndMissingArguments)
{
    // The recorder swallows all commands here, so the toggles, hub changes and EXIT in the table
    // leave the core as it was. That is why MANUAL HUB LIST further down still prints exactly
    // these three hubs after several adds and removes.
    start("[Settings]\nManualHubs=a:1,abcdefghij-klmnopqrstu,b\n");
    answer_ = answerWaits;
    // The host names are chosen for their edge cases. A host called "7" makes "7.5" look like a
    // decimal number, yet it must resolve to device 5 of connection 4. The server name with a
    // comma checks that a trailing name argument is taken whole instead of being cut at the comma.
    server(2, "HubOne", "hub1");
    server(4, "Seven", "7");
    server(6, "Hub, Three", "hub3");
    // Host names that the reports print otherwise: longer than 255 characters, a tab.
    const std::string longName(300, 'h');
    server(8, "Long", wxString(longName));
    server(9, "Tabbed", "tab\tbed");
    // Both spellings must reach connection 8: the first 255 characters, as the reports print the
    // name, and all 300 characters, as the server sent it.
    const std::string useAsPrinted = "USE," + longName.substr(0, 255) + ".5";
    const std::string useAsGiven = "USE," + longName + ".5";
    // Only this one device exists at the start. The uses of device 5 on connections 4, 8 and 9 are
    // still accepted, because a qualified address is resolved through the connection's host name
    // and does not require a known device. DEVICE INFO does need one and replies with nothing for
    // hub1.99.
    announce(record(2, 5, "FT232R"));

    // The number form is connection × 4294967296 + address, so 8589934597 is 2 × 4294967296 + 5,
    // device 5 of connection 2. The refused 4294967296 and 18446744073709551616 are each one past
    // the largest 32-bit and 64-bit value. The order of the CONFIG rows matters, as writes
    // persist: "true" is stored as FALSE, since only the upper-case word or a number switches a
    // value on, and the later write of TRUE changes it. A default too large for a long is clamped
    // to its limit, here 9223372036854775807.
    const std::vector<Row> rows = {
        // Devices by qualified address, by number (connection id in the high 32 bits), by a
        // host name with points, in any letter case of the command.
        {"USE,hub1.5", "OK", {"58:5@2"}},
        {"use,7.5", "OK", {"58:5@4"}},
        {"USE,8589934597", "OK", {"58:5@2"}},
        {"USE,  8589934597", "OK", {"58:5@2"}},
        {"USE,hub1.5,secret", "OK", {"81:5@2=secret"}},
        // A last argument of free text is the rest of the request, commas and all.
        {"USE,hub1.5,se,cr,et", "OK", {"81:5@2=se,cr,et"}},
        {"USE,nohost.5", "ERROR: Invalid address", {}},
        {"USE", "ERROR: Invalid address", {}},
        {"USE,", "ERROR: Invalid address", {}},
        {"USE,-1", "ERROR: Invalid address", {}},
        {"USE,+5", "ERROR: Invalid address", {}},
        {"USE,5x", "ERROR: Invalid address", {}},
        {"USE,0x10", "ERROR: Invalid address", {}},
        {"USE,5 ,pw", "ERROR: Invalid address", {}},
        {"USE,.5", "ERROR: Invalid address", {}},
        {"USE,hub1.", "ERROR: Invalid address", {}},
        {"USE,hub1.-5", "ERROR: Invalid address", {}},
        {"USE,hub1.4294967296", "ERROR: Invalid address", {}},
        {"USE,18446744073709551616", "ERROR: Invalid address", {}},
        {"USE, hub1.5", "ERROR: Invalid address", {}},
        // Every address a report prints is taken back, and the host name as the server gave it.
        {useAsPrinted.c_str(), "OK", {"58:5@8"}},
        {useAsGiven.c_str(), "OK", {"58:5@8"}},
        {"USE,tab bed.5", "OK", {"58:5@9"}},
        {"USE,tab\tbed.5", "OK", {"58:5@9"}},
        {"STOP USING,hub1.5", "OK", {"59:5@2"}},
        {"STOP USING,x.y", "ERROR: invalid address", {}},
        {"STOP USING", "ERROR: invalid address", {}},
        {"STOP USING ALL", "OK", {"87:''"}},
        {"STOP USING ALL,hub1:7575", "OK", {"87:'hub1:7575'"}},
        {"STOP USING ALL LOCAL", "OK", {"88"}},
        {"DEVICE RENAME,hub1.5,Nick", "OK", {"26:5@2=Nick"}},
        {"DEVICE RENAME,hub1.5,Big, Red", "OK", {"26:5@2=Big, Red"}},
        {"DEVICE RENAME,x.5,Nick", "ERROR: Invalid address", {}},
        {"DEVICE RENAME", "ERROR: Invalid address", {}},
        {"DEVICE INFO,hub1.5", "ADDRESS: hub1.5\n", {}, true},
        {"DEVICE INFO,hub1.99", "", {}},
        {"DEVICE INFO,x.5", "ERROR: invalid address", {}},
        {"DEVICE INFO", "ERROR: invalid address", {}},
        {"LIST,", "Velantra IPC, below are the available devices:\n", {}, true},
        {"HELP", "\nVelantra (v5.4.9) API commands", {}, true},
        {"IS SERVICE", "FALSE", {}},
        {"SHOW", "OK", {"37"}},
        {"AUTOFIND", "OK", {"48"}},
        {"CLEAR LOG", "OK", {"43"}},
        {"REVERSE", "OK", {"60"}},
        {"REVERSE ON", "OK", {"60"}},
        {"REVERSE OFF", "OK", {}},
        {"SSLREVERSE", "OK", {"61"}},
        {"SSLREVERSE ON", "OK", {"61"}},
        {"SSLREVERSE OFF", "OK", {}},
        {"AUTO USE ALL", "OK", {"49"}},
        {"AUTO USE HUB,  HubOne ", "OK", {"56:'HubOne'"}},
        {"AUTO USE HUB", "OK", {"56"}},
        {"AUTO USE HUB, Hub, Three ", "OK", {"56:'Hub, Three'"}},
        {"AUTO USE PORT,hub1.5", "OK", {"57:5@2"}},
        {"AUTO USE PORT,x.5", "ERROR: Invalid address", {}},
        {"AUTO USE DEVICE,hub1.5", "OK", {"55:5@2"}},
        {"AUTO USE DEVICE,12abc", "ERROR: Invalid address", {}},
        {"AUTO USE DEVICE PORT,hub1.5", "OK", {"54:5@2"}},
        {"AUTO USE DEVICE PORT", "ERROR: Invalid address", {}},
        {"AUTO USE CLEAR ALL", "OK", {"86:*"}},
        {"MANUAL HUB ADD,   myhub:7575  ", "OK", {"21:myhub|7575"}},
        {"MANUAL HUB ADD,myhub", "OK", {"21:myhub|17602"}},
        {"MANUAL HUB ADD,[::1]:7573", "OK", {"21:[::1]|7573"}},
        {"MANUAL HUB ADD,abcdefghij-klmnopqrstu", "OK", {"23:'abcdefghij-klmnopqrstu'"}},
        {"MANUAL HUB ADD,myhub:999999", "ERROR: Invalid port", {}},
        {"MANUAL HUB ADD,myhub:0", "ERROR: Invalid port", {}},
        {"MANUAL HUB ADD", "ERROR: Invalid address", {}},
        {"MANUAL HUB REMOVE,myhub:7575", "OK", {"22:myhub|7575"}},
        {"MANUAL HUB REMOVE,abcdefghij-klmnopqrstu", "OK", {"24:'abcdefghij-klmnopqrstu'"}},
        {"MANUAL HUB REMOVE ALL", "OK", {"22:a|1", "24:'abcdefghij-klmnopqrstu'", "22:|0"}},
        {"MANUAL HUB LIST", "a:1\nabcdefghij-klmnopqrstu\nb\n", {}},
        {"ADD REVERSE,SER1,10.0.0.5", "OK", {"75:SER1|10.0.0.5|17600"}},
        {"ADD REVERSE,SER1,[::1]:7573", "OK", {"75:SER1|[::1]|7573"}},
        // An IPv6 address without a port is all host.
        {"ADD REVERSE,SER1,[::1]", "OK", {"75:SER1|[::1]|17600"}},
        {"ADD REVERSE,SER1,fe80::1", "OK", {"75:SER1|fe80::1|17600"}},
        {"REMOVE REVERSE,SER1,fe80::1", "OK", {"76:SER1|fe80::1|17600"}},
        {"ADD REVERSE,SER1,host:abc", "OK", {"75:SER1|host|0"}},
        {"ADD REVERSE,,10.0.0.5", "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"ADD REVERSE,SER1", "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"REMOVE REVERSE,SER1,10.0.0.5:7000", "OK", {"76:SER1|10.0.0.5|7000"}},
        {"REMOVE REVERSE,SER1,", "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"LIST REVERSE,SER1", "10.0.0.5:17600", {"77:'SER1'"}},
        {"LIST REVERSE", "FAILED", {"77:''"}},
        {"CUSTOM EVENT,hub1.5,power_cycle_port", "OK", {"84:5@2=power_cycle_port"}},
        {"CUSTOM EVENT,hub1.5,hello, world", "OK", {"84:5@2=hello, world"}},
        {"CUSTOM EVENT,x.5,power_cycle_port", "ERROR: Invalid address", {}},
        {"CUSTOM EVENT", "ERROR: Invalid address", {}},
        {"SERVER INFO,  HubOne ", "NAME: HubOne\nVERSION: 5.1.2\n", {}, true},
        {"SERVER INFO,hubone", "", {}},
        {"SERVER INFO, Hub, Three", "NAME: Hub, Three\nVERSION: 5.1.2\n", {}, true},
        {"SERVER INFO", "", {}},
        {"SERVER RENAME,127.0.0.1:7575,New", "OK", {"85:127.0.0.1|7575|New"}},
        {"SERVER RENAME,myhub,New", "OK", {"85:|0|New"}},
        {"SERVER RENAME,127.0.0.1:7575,Hub, Two", "OK", {"85:127.0.0.1|7575|Hub, Two"}},
        {"SERVER RENAME", "OK", {"85:|0|"}},
        {"VERSION", "5.4.9", {}},
        {"  version  ", "5.4.9", {}},
        {"CONFIG_WRITE_STRING,/General/Foo,a,b,c", "OK", {}},
        {"CONFIG_READ_STRING,/General/Foo", "a,b,c", {}},
        {"CONFIG_READ_STRING,/General/Missing,x,y", "x,y", {}},
        {"CONFIG_READ_STRING,/General/Missing", "", {}},
        {"CONFIG_READ_STRING", "", {}},
        {"CONFIG_WRITE_STRING,,v", "ERROR: Invalid key", {}},
        {"CONFIG_WRITE_STRING", "ERROR: Invalid key", {}},
        {"CONFIG_WRITE_BOOL,/General/,1", "ERROR: Invalid key", {}},
        {"CONFIG_WRITE_INT,/General/..,5,1", "ERROR: Invalid key", {}},
        {"CONFIG_WRITE_BOOL,/General/B,true", "OK", {}},
        {"CONFIG_READ_BOOL,/General/B,1", "FALSE", {}},
        {"CONFIG_WRITE_BOOL,/General/B,TRUE", "OK", {}},
        {"CONFIG_READ_BOOL,/General/B,0", "TRUE", {}},
        {"CONFIG_READ_BOOL,/General/None", "FALSE", {}},
        {"CONFIG_WRITE_INT,/General/I,-17,1", "OK", {}},
        {"CONFIG_READ_INT,/General/I,0", "-17", {}},
        {"CONFIG_READ_LONG,/General/None,42", "42", {}},
        {"CONFIG_READ_INT,/General/None,abc", "0", {}},
        {"CONFIG_READ_LONG,/General/None,99999999999999999999", "9223372036854775807", {}},
        {"CONFIG_READ_LONG,/General/None,-99999999999999999999", "-9223372036854775808", {}},
        {"GET_CONNECTION_IP_AS_STRING,9", "", {}},
        {"GET_SSL_PEER_INFO_STRING,2", "", {}},
        {"EXIT", "OK", {"29:ask=0"}},
        {"get client state", "<state>\n    <server>\n", {}, true},
        {"EVT,<QualifiedAddressPayload eventId=\"58\" address=\"5\" connectionId=\"2\"/>", "OK", {"58:5@2"}},
        {"EVT,<StringPayload/>", "ERROR: Event not accepted", {}},
        // Mistyped, blank.
        {"STOP  USING,hub1.5", "ERROR: Unknown IPC request \"STOP  USING,hub1.5\"", {}},
        {"FOO BAR", "ERROR: Unknown IPC request \"FOO BAR\"", {}},
        {"", "ERROR: Unknown IPC request \"\"", {}},
        {"   ", "ERROR: Unknown IPC request \"   \"", {}},
    };
    // The record is emptied after each request, so an event belongs to the row that caused it and
    // a refused request is shown to have posted nothing. Each failure names its request, as all
    // rows share these few checks.
    for (const Row& row : rows) {
        const std::string reply = ask(row.request);
        if (row.prefix)
            EXPECT_EQ(reply.substr(0, std::string(row.reply).size()), row.reply) << row.request;
        else
            EXPECT_EQ(reply, row.reply) << row.request;
        EXPECT_EQ(takeEvents(), row.events) << row.request;
    }

    // This command stays outside the table because it sets a flag on the application and posts no
    // event. The flag is cleared again before TearDown() ends the core, so the exit of this test
    // does not act on it.
    EXPECT_EQ(ask("DELETE_CONFIG_ON_EXIT"), "OK");
    EXPECT_TRUE(app_->deleteConfigOnExit);
    app_->deleteConfigOnExit = false;
}

TEST_F(PipeCommandsTest, UseAndStopUsingWaitForTheDeviceEventThatAnswersThem)
{
    // The core's own use and release paths run, with the client-driver double.
    start("", {EVT_USE_DEVICE_REQUEST, EVT_STOP_USING_DEVICE_REQUEST});
    // Both devices start out free, so every later state comes from the answers given below.
    server(2, "HubOne", "hub1");
    announce(record(2, 5, "FT232R"));
    announce(record(2, 6, "Other"));

    // The connection's part: the server takes device 5 for this client; device 6 goes to
    // another client; a release frees the device.
    answer_ = [this](wxThreadEvent& event) {
        // The function is called for every recorded event, so the payload type is checked before
        // the payload is taken. It reacts to EVT_USE_DEVICE and EVT_STOP_USING_DEVICE, which the
        // core sends on to the connection, and ignores the requests that came before them.
        QualifiedAddressPayload device;
        if (!ThreadEventBus::holds<QualifiedAddressPayload>(event) || !ThreadEventBus::takePayload(event, device))
            return;
        if (event.GetId() == EVT_USE_DEVICE && device.address == 5)
            ThreadEventBus::postPayload(EVT_DEVICE_STATE, record(2, 5, "FT232R", "me", true));
        // This event names the very device that is waited for, in state 3 but bound to another
        // client's UUID. It must not count as success, so the request goes on waiting until its
        // time limit.
        if (event.GetId() == EVT_USE_DEVICE && device.address == 6)
            ThreadEventBus::postPayload(EVT_DEVICE_STATE, record(2, 6, "Other", "alice", false));
        if (event.GetId() == EVT_STOP_USING_DEVICE && device.address == 5)
            ThreadEventBus::postPayload(EVT_DEVICE_STATE, record(2, 5, "FT232R"));
    };

    // Measures the whole round trip. The lower limit of 2900 ms used below shows that "FAILED"
    // came from the time limit running out and not from an early refusal; an upper limit is left
    // out, as a loaded machine could exceed it.
    auto timed = [this](const std::string& request) {
        const auto started = std::chrono::steady_clock::now();
        std::string reply = ask(request);
        return std::make_pair(reply, std::chrono::steady_clock::now() - started);
    };

    // An answered request replies on its event ("OK"); its time limit would have said "FAILED".
    EXPECT_EQ(ask("USE,hub1.5"), "OK");
    EXPECT_EQ(driver_.created, 1) << "the use path made the client driver";
    // Two events per command show the path: 58 is the request posted by the pipe command, and 16
    // is what the core posts for the connection after handling it. With the request swallowed, as
    // in the table test, only the first would appear.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"58:5@2", "16:5@2"}));

    EXPECT_EQ(ask("STOP USING,hub1.5"), "OK");
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"59:5@2", "17:5@2"}));

    auto [taken, takenTime] = timed("USE,hub1.6");
    EXPECT_EQ(taken, "FAILED") << "in use, but by another client";
    EXPECT_GE(takenTime, 2900ms);

    // Nobody answers: the use of an unknown device of connection 2 (by number), a release.
    answer_ = nullptr;
    // The number is 2 × 4294967296 + 9, device 9 of connection 2, which was not announced. The
    // request is still accepted and waits, since the connection exists.
    auto [unanswered, unansweredTime] = timed("USE,8589934601");
    EXPECT_EQ(unanswered, "FAILED");
    EXPECT_GE(unansweredTime, 2900ms);
    auto [unreleased, unreleasedTime] = timed("STOP USING,hub1.6");
    EXPECT_EQ(unreleased, "FAILED");
    EXPECT_GE(unreleasedTime, 2900ms);
}

TEST_F(PipeCommandsTest, AReverseClientListWakesOnlyTheListRequestOfItsServer)
{
    // No answer_ is set, so the use below can end only by its time limit. Both requests are sent
    // by hand instead of through ask(), because they have to wait at the same time.
    start();
    server(2, "HubOne", "hub1");
    // Two requests wait: a use that nobody answers and a list of SER1's reverse clients. A
    // device event comes first, then a list with an empty serial, SER2's and SER1's.
    auto use = std::async(std::launch::async, [] {
        wxString text, error;
        sendIPCCommand("USE,hub1.5", text, error);
        return text.utf8_string();
    });
    auto list = std::async(std::launch::async, [] {
        wxString text, error;
        sendIPCCommand("LIST REVERSE,SER1", text, error);
        return text.utf8_string();
    });
    // Both requests must be registered as waiting before anything is posted. An event sent earlier
    // would find no entry to wake, and the test would pass or fail by chance.
    EXPECT_TRUE(runEventLoopUntil([&] { return server_->waitingCount() == 2; }));
    // Nor does a device event wake the list (its entry names no device: address 0 of
    // connection 0).
    DeviceEvent zero = record(0, 0, "Zero", "me", true);
    // The loop runs on for a moment so that this event is fully handled before the lists are
    // posted. If it woke the list request by matching address 0 of connection 0, the reply checked
    // below would not be SER1's list.
    ThreadEventBus::postPayload(EVT_DEVICE_STATE, zero);
    runEventLoopFor(100ms);
    // The list that fits comes last. Each text names its serial, so a wrong wake-up would show in
    // the reply as "list of " or "list of SER2".
    for (const char* serial : {"", "SER2", "SER1"}) {
        ListReverseClientsAckPayload ack;
        ack.serverSerial = serial;
        ack.clientList = std::string("list of ") + serial;
        ThreadEventBus::postPayload(EVT_REVERSE_CLIENTS_LIST, ack);
    }
    // Waits for the use, which takes longest because nothing answers it. By then the list request
    // has long had its events, so reading its result next does not depend on the loop.
    runEventLoopUntil([&] { return use.wait_for(0ms) == std::future_status::ready; }, 6000ms);
    EXPECT_EQ(list.get(), "list of SER1");
    EXPECT_EQ(use.get(), "FAILED") << "a list never answers a use";
}

TEST_F(PipeCommandsTest, OnlyRootOrThisUserMayStoreHooksChangeTrustOrReadSavedPasswords)
{
    // A saved password is in the file from the start, so the refusals can be checked in both
    // directions: it must be neither read nor overwritten.
    start("[General]\nPresavedPasswords=hub1.5=c2VjcmV0\n");
    server(2, "HubOne", "hub1");
    announce(record(2, 5, "FT232R"));
    // The process's effective user counts as privileged. The other id only has to differ from it,
    // hence the switch to 65533 when the tests themselves run as 65534.
    const int self = static_cast<int>(::geteuid());
    // Another member of the pipe group, and a peer whose identity is unknown.
    const int other = self == 65534 ? 65533 : 65534;
    // The checks further down pick entries by index (0, 7, 9, 13, 16, 21 and the last), so a new
    // entry must not shift these. The odd spellings all lead to guarded keys: another letter case,
    // a missing or doubled slash, "." and ".." parts, and blanks around a name. For example,
    // /General/../Events/onClientAfterBind is /Events/onClientAfterBind. A check on the raw text
    // would let them through.
    const std::vector<std::string> privileged = {
        "CONFIG_WRITE_STRING,/Events/onClientBeforeBind.0403.6001,touch /tmp/x",
        "CONFIG_WRITE_STRING,/events/onclientbeforebind,touch /tmp/x",
        "CONFIG_WRITE_STRING,/General/../Events/onClientAfterBind,touch /tmp/x",
        "CONFIG_WRITE_STRING,Events/onClientAfterBind,touch /tmp/x",
        "CONFIG_WRITE_STRING,//./ EVENTS /x,touch /tmp/x",
        "CONFIG_WRITE_BOOL,/Events/x,1",
        "CONFIG_WRITE_INT,/Events/x,1,1",
        "CONFIG_WRITE_STRING,/General/SSLCAFile,/tmp/ca.pem",
        "CONFIG_WRITE_STRING,/general/sslclientcert,/tmp/c.pem",
        "CONFIG_READ_STRING,/General/PresavedPasswords",
        "CONFIG_READ_STRING,/GENERAL/presavedpasswords,x",
        "CONFIG_READ_LONG,/General/PresavedPasswords,0",
        "CONFIG_READ_BOOL,/General/PresavedPasswords,0",
        "CUSTOM EVENT,hub1.5,ONCLIENTBEFOREBIND.x=touch /tmp/x",
        "CUSTOM EVENT,hub1.5,onClientAfterUnbind=touch /tmp/x",
        "CUSTOM EVENT,hub1.5,  ONCLIENT=x",
        "CONFIG_WRITE_STRING,/General/PresavedPasswords,hub1.5=ZXZpbA==",
        "CONFIG_WRITE_STRING,/events/../GENERAL/ presavedpasswords ,",
        "CONFIG_WRITE_BOOL,General/PresavedPasswords,0",
        "CONFIG_WRITE_INT,/General/PresavedPasswords,0,1",
        // Off the list of TLS ports, a manual hub is reached in plain TCP, with no certificate.
        "CONFIG_WRITE_STRING,/General/SSLPort,1",
        "CONFIG_WRITE_INT,/general/sslport,1,1",
        // Deleting every setting at the exit takes the hooks, the trust and the passwords too.
        "DELETE_CONFIG_ON_EXIT",
    };
    // askAs() puts the request to the interpreter on this thread with the given user id, which is
    // how one process can play several peers. The id -1 stands for a peer that could not be
    // identified, and it must be refused like a stranger.
    for (const std::string& request : privileged) {
        EXPECT_EQ(server_->askAs(request, other), "ERROR: Access denied") << request;
        EXPECT_EQ(server_->askAs(request, -1), "ERROR: Access denied") << request;
    }
    // Events are drained before the record is checked; otherwise one posted by a refused CUSTOM
    // EVENT would still be in the queue and go unnoticed. The settings are then read to show that
    // "Access denied" also meant that nothing was stored.
    drainEventLoop();
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_EQ(setting("/Events/onClientBeforeBind.0403.6001"), "<absent>");
    EXPECT_EQ(setting("/General/SSLCAFile"), "<absent>");
    EXPECT_EQ(setting("/General/SSLPort"), "<absent>");
    EXPECT_EQ(setting("/General/PresavedPasswords"), "hub1.5=c2VjcmV0");
    EXPECT_FALSE(app_->deleteConfigOnExit);

    // The same requests from this process's own user (and root) are carried out.
    EXPECT_EQ(server_->askAs(privileged[0], self), "OK");
    EXPECT_EQ(setting("/Events/onClientBeforeBind.0403.6001"), "touch /tmp/x");
    // User id 0 is asked here instead of the own one, so that root's access is covered as well.
    EXPECT_EQ(server_->askAs(privileged[7], 0), "OK");
    EXPECT_EQ(setting("/General/SSLCAFile"), "/tmp/ca.pem");
    EXPECT_EQ(server_->askAs(privileged[9], self), "hub1.5=c2VjcmV0");
    EXPECT_EQ(server_->askAs(privileged[13], self), "OK");
    EXPECT_EQ(server_->askAs(privileged[16], self), "OK");
    EXPECT_EQ(setting("/General/PresavedPasswords"), "hub1.5=ZXZpbA==");
    // This entry writes "/general/sslport" and the value is read back as "/General/SSLPort": key
    // names ignore letter case, so the guard has to ignore it too.
    EXPECT_EQ(server_->askAs(privileged[21], self), "OK");
    EXPECT_EQ(setting("/General/SSLPort"), "1");
    // The last entry sets the flag for deleting the settings at the exit. It is cleared right
    // away, so the core's shutdown in TearDown() does not act on it.
    EXPECT_EQ(server_->askAs(privileged.back(), self), "OK");
    EXPECT_TRUE(app_->deleteConfigOnExit);
    app_->deleteConfigOnExit = false;

    // Nor can such a peer reach those keys through a key that breaks the file's lines.
    for (const char* request : {"CONFIG_WRITE_STRING,/General/x\nSSLCAFile,/tmp/ca.pem",
                                "CONFIG_WRITE_BOOL,/General/x\rPresavedPasswords,1",
                                "CONFIG_WRITE_INT,/General/x\r\nSSLClientCert,1,1"})
        EXPECT_EQ(server_->askAs(request, other), "ERROR: Invalid key") << request;

    // Everything else stays open to the other peer.
    for (const char* request : {"CONFIG_WRITE_STRING,/General/Foo,1", "CONFIG_WRITE_STRING,/General/EventsLog,1",
                                "CUSTOM EVENT,hub1.5,power_cycle_port", "AUTO USE ALL", "MANUAL HUB ADD,h:1"})
        EXPECT_EQ(server_->askAs(request, other), "OK") << request;
    // The value written by the other peer is also readable by it. The accepted key
    // /General/EventsLog shows that the guard goes by the group "Events" and not by any key that
    // merely begins with that word.
    EXPECT_EQ(server_->askAs("CONFIG_READ_STRING,/General/Foo", other), "1");
    EXPECT_EQ(server_->askAs("VERSION", other), "5.4.9");
    // The commands above have posted events. Handling them now, with the recorder still bound,
    // keeps the toggle and the new hub from reaching the core's own handlers during the shutdown.
    drainEventLoop();
}

// A setting the file refuses (a full disk, a folder not writable; here the file's name taken by
// a folder) is not answered as stored: a script that set it learns that it did not stick.
TEST_F(PipeCommandsTest, AConfigurationWriteTheFileRefusesIsAnError)
{
    // The file starts with a Language value, so that the successful write at the end has to
    // replace something.
    start("[General]\nLanguage=RU-RU\n");
    const int self = static_cast<int>(::geteuid());
    const std::string file = dir_ + "/qocl.ini";
    // A folder in place of the file makes every save fail, also when the tests run as root, whom
    // missing write permission would not stop. The file must be removed first, because mkdir fails
    // on a name that exists.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    for (const char* request : {"CONFIG_WRITE_STRING,/General/Language,FR-FR", "CONFIG_WRITE_BOOL,/General/B,1",
                                "CONFIG_WRITE_INT,/General/I,5,1"})
        EXPECT_EQ(server_->askAs(request, self), "ERROR: The setting could not be saved") << request;
    // Not asked to flush, an integer write has nothing to fail.
    EXPECT_EQ(server_->askAs("CONFIG_WRITE_INT,/General/I,6,0", self), "OK");
    // Once the name is free again, the same kind of write succeeds, so the earlier failures did
    // not leave the configuration stuck. The folder must still be empty here, or rmdir would fail.
    ASSERT_EQ(::rmdir(file.c_str()), 0);
    EXPECT_EQ(server_->askAs("CONFIG_WRITE_STRING,/General/Language,DE-DE", self), "OK");
    // Looks into the file itself, since a value read back through the pipe could come from memory
    // without having been saved.
    EXPECT_NE(qotest::readFile(file).find("Language=DE-DE"), std::string::npos);
}

TEST_F(PipeCommandsTest, ListWithoutServersIsTheHeaderAndTheStateLines)
{
    start();
    // The whole text is compared, so this also fixes the defaults of an empty configuration:
    // auto-find is on, the other three switches are off. With no server, the state lines follow
    // the header directly.
    EXPECT_EQ(ask("LIST"),
              "Velantra IPC, below are the available devices:\n"
              "(Value in brackets = address, * = Auto-Use)\n\n"
              "\nAuto-Find currently on\n"
              "Auto-Use All currently off\n"
              "Reverse Lookup currently off\n"
              "Reverse SSL Lookup currently off\n"
              "Velantra not running as a service");
}

// Whatever a server puts into its texts (its list of reverse clients among them), every line of
// a report is the client's own: a line break or another control character inside a server text
// reaches the reply as a blank, also a control character that a terminal takes for the start
// of a command of its own.
TEST_F(PipeCommandsTest, ServerTextsCannotAddLinesToTheReports)
{
    start();
    // Both columns are UTF-8 text. The expected one is written out by hand, not computed, so the
    // test does not repeat the replacement rule it checks.
    struct Case {
        const char* text;   // what the server sends in every one of its texts
        const char* shown;  // what the reports print for it
    };
    // Each control character becomes exactly one blank and the length in characters stays the
    // same: "\r\n" gives two blanks, and the run of seven controls gives seven. The count goes by
    // character and not by byte, so U+2028, three bytes in UTF-8, gives a single blank. The
    // character 0x7f passes unchanged, as do letters and signs outside ASCII.
    const Case cases[] = {
        {"\n  *--> Fake (hub1.5) \n", "   *--> Fake (hub1.5)  "},
        {"a\r\nb", "a  b"},
        {"a\rb", "a b"},
        {"\x1b[2Jx", " [2Jx"},
        {"tab\tend", "tab end"},
        {"\v\f\x1c\x1d\x1e\x1f\x01", "       "},
        {"x\u2028y\u2029z\u0085", "x y z "},
        {"\u009d0;Title\u009c\u009b2J\u0080\u009f", " 0;Title  2J  "},
        {"B\u00fcro \u2713\x7f", "B\u00fcro \u2713\x7f"},  // nothing else changes
        {"Plain Hub", "Plain Hub"},
    };
    // Connection 4 in the high 32 bits; adding 1 or 2 gives the number form of its two devices.
    // The requests below use numbers because this server's host name contains the control
    // characters under test.
    const unsigned long long connection = 4ull << 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The letters around the text keep its blanks inside the value. At the edge they could be
        // lost where a command trims its argument, as SERVER INFO does.
        const wxString text = "A" + wxString::FromUTF8(c.text) + "Z";
        const std::string v = std::string("A") + c.shown + "Z";

        ConnectionEvent e;
        e.connectionId = 4;
        e.state = 3;
        // The same text goes into every string that the connection reports, so a single field
        // printed without the replacement breaks one of the exact comparisons below.
        e.serverName = e.hostname = e.host = e.serverSerial = e.interfaceName = text;
        e.port = 7575;
        e.uuid = ourUUID();
        e.serverMajor = 5;
        e.serverMinor = 1;
        e.serverRevision = 2;
        e.connectedTime = std::time(nullptr) - 5;
        ThreadEventBus::postPayload(EVT_CONNECTION_STATE, e);
        drainEventLoop();
        // Two devices are needed because the reports print different fields for them: the free one
        // shows its product name and a COM port, the used one its nickname, user and client host
        // name. Since record() is called without ours, the second is bound to another client, and
        // its user is printed instead of "you".
        DeviceEvent free = record(4, 1, text);
        free.vendor = free.deviceSerial = text;
        announce(free);
        DeviceEvent used = record(4, 2, text, text);
        used.vendor = used.deviceSerial = used.nickname = used.boundClientHostname = text;
        used.boundConnectionIp = {10, 0, 0, 9};
        announce(used);
        // The payload takes the address first and the connection second, the reverse of record():
        // this is device 1 of connection 4.
        ThreadEventBus::postPayload(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(1, 4, text));
        drainEventLoop();

        // Sent by hand, because the list may only be posted once the request is waiting; ask()
        // would not return before the reply. The serial is plain text here so that request and
        // acknowledgement match, and only the list itself carries the characters under test.
        auto list = std::async(std::launch::async, [] {
            wxString reply, error;
            sendIPCCommand("LIST REVERSE,SER1", reply, error);
            return reply.utf8_string();
        });
        EXPECT_TRUE(runEventLoopUntil([&] { return server_->waitingCount() == 1; }));
        ListReverseClientsAckPayload ack;
        ack.serverSerial = "SER1";
        ack.clientList = text;
        ThreadEventBus::postPayload(EVT_REVERSE_CLIENTS_LIST, ack);
        EXPECT_TRUE(runEventLoopUntil([&] { return list.wait_for(0ms) == std::future_status::ready; }));
        EXPECT_EQ(list.get(), v);

        // LIST puts each device on a line of its own, so a line break left in any field would
        // change the text compared here. The COM port stands before the name, and the used device
        // appears under its nickname.
        EXPECT_EQ(ask("LIST"), "Velantra IPC, below are the available devices:\n"
                               "(Value in brackets = address, * = Auto-Use)\n\n" +
                                   v + " (" + v + ":7575) \n" +
                                   "   --> (" + v + ") " + v + " (" + v + ".1) \n" +
                                   "   --> " + v + " (" + v + ".2) (In-use by:" + v + " at 10.0.0.9)\n" +
                                   "\nAuto-Find currently on\n"
                                   "Auto-Use All currently off\n"
                                   "Reverse Lookup currently off\n"
                                   "Reverse SSL Lookup currently off\n"
                                   "Velantra not running as a service");
        // Asked for by number, but printed back with the host name, which is the cleaned form as
        // well.
        EXPECT_EQ(ask("DEVICE INFO," + std::to_string(connection + 1)),
                  "ADDRESS: " + v + ".1\nVENDOR: " + v + "\nVENDOR ID: 0x0403\nPRODUCT: " + v +
                      "\nPRODUCT ID: 0x6001\nSERIAL: " + v + "\nIN USE BY: NO ONE\n");
        EXPECT_EQ(ask("DEVICE INFO," + std::to_string(connection + 2)),
                  "ADDRESS: " + v + ".2\nVENDOR: " + v + "\nVENDOR ID: 0x0403\nPRODUCT: " + v +
                      "\nPRODUCT ID: 0x6001\nSERIAL: " + v + "\nNICKNAME: " + v + "\nIN USE BY: " + v +
                      " AT 10.0.0.9 (" + v + ")\n");
        // The name is asked for as the server sent it, past the pipe's own framing.
        const std::string info = server_->askAs("SERVER INFO," + text, int(::getuid())).utf8_string();
        // The connection's age depends on how long the steps above took, so its digits are
        // replaced before the comparison. Everything else, including the line breaks, must match
        // exactly.
        EXPECT_EQ(std::regex_replace(info, std::regex("CONNECTED FOR: [0-9]+ sec\n"), "CONNECTED FOR: # sec\n"),
                  "NAME: " + v + "\nVERSION: 5.1.2\nSTATE: Logged in\nADDRESS: " + v +
                      " ()\nPORT: 7575\nCONNECTED FOR: # sec\nCONNECTION ID: 4\nINTERFACE: " + v +
                      "\nSERIAL NUMBER: " + v + "\n");

        // Connection 4 is reported with state 0 before the next text, which uses the same
        // connection id and device addresses again.
        e.state = 0;
        ThreadEventBus::postPayload(EVT_CONNECTION_STATE, e);
        drainEventLoop();
    }
}

// The report texts over a fixed picture of two servers.
class ReportTextsTest : public PipeCommandsTest {
protected:
    // The core is already running when a test of this class begins, so tests must not call start()
    // again. The servers come before their devices, as a device refers to its connection by id.
    void SetUp() override
    {
        PipeCommandsTest::SetUp();
        // The first switch has the form server.product.vendor in decimal: 24577 is 0x6001 and 1027
        // is 0x0403, the ids that record() gives a device by default. It therefore covers the
        // FT232R on HubOne. The other devices of that hub get different product ids below so that
        // they stay unmarked. The second switch covers all of HubTwo.
        start("[AutoShare]\nHubOne.24577.1027=1\nHubTwo=1\n");
        server(2, "HubOne", "hub1");
        // HubTwo has no host name, so its line in the list shows the host address instead, and its
        // devices are printed by number: address 9 becomes 3 × 4294967296 + 9 = 12884901897.
        server(3, "HubTwo", "", "192.168.1.2", 7576, "SER2");
        announce(record(2, 5, "FT232R"));
        // Held by this client through the UUID, so the reports say "you" and leave out the name
        // "me". With both a nickname and a product set, LIST shows "Printer", while DEVICE INFO
        // shows both.
        DeviceEvent mine = record(2, 6, "LaserJet", "me", true);
        mine.nickname = "Printer";
        mine.deviceSerial = "A1B2";
        mine.idVendor = 0x03f0;
        mine.idProduct = 0x1234;
        announce(mine);
        DeviceEvent alices = record(2, 7, "Scanner", "alice");
        alices.boundConnectionIp = {10, 0, 0, 9};
        alices.boundClientHostname = "alicepc";
        alices.idProduct = 0x6010;
        announce(alices);
        DeviceEvent hidden = record(2, 8, "Dongle", "carol");
        // With this flag the user's name must not appear in any report; "someone" is printed in
        // its place, although the event does carry "carol".
        hidden.hideClientInfo = true;
        hidden.idProduct = 0x6011;
        announce(hidden);
        DeviceEvent bobs = record(3, 9, "Camera", "bob");
        // Setting only the last byte of the IPv6 address gives ::1. The IPv4 address is left
        // alone, so the report has to choose the other form.
        bobs.boundConnectionIp6[15] = 1;
        announce(bobs);
        ThreadEventBus::postPayload(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(6, 2, "COM3"));
        drainEventLoop();
    }
};

TEST_F(ReportTextsTest, ListShowsEveryServerAndDeviceWithMarksAndUsers)
{
    // The expected text is kept per connection id because the list follows the order of the core's
    // own container, which the test does not assume.
    const std::map<uint16_t, std::string> blocks = {
        {2,
         "HubOne (hub1:7575) \n"
         "  *--> FT232R (hub1.5) \n"
         "   --> (COM3) Printer (hub1.6) (In-use by you)\n"
         "   --> Scanner (hub1.7) (In-use by:alice at 10.0.0.9)\n"
         "   --> Dongle (hub1.8) (In-use by someone)\n"},
        {3,
         "HubTwo (192.168.1.2:7576) *\n"
         "  *--> Camera (12884901897) (In-use by:bob at ::1)\n"},
    };
    std::string tree;
    {
        // The states are read under their lock, and the inner block gives it up before ask() runs
        // the loop. LIST is handled on this same thread, and a std::mutex that is still held
        // cannot be locked again by it.
        std::lock_guard<std::mutex> lock(app_->connectionStatesMutex);
        // at() throws for an id without an expected block, so an unexpected server fails the test
        // instead of being left out silently.
        for (const auto& [id, state] : app_->connectionStates) tree += blocks.at(id);
    }
    EXPECT_EQ(ask("LIST"),
              "Velantra IPC, below are the available devices:\n"
              "(Value in brackets = address, * = Auto-Use)\n\n" +
                  tree +
                  "\nAuto-Find currently on\n"
                  "Auto-Use All currently off\n"
                  "Reverse Lookup currently off\n"
                  "Reverse SSL Lookup currently off\n"
                  "Velantra not running as a service");
}

// Each auto-use switch marks the devices it covers, whatever the letter case of its stored
// name (the file's names ignore case), and only a "1" switches it on.
TEST_F(ReportTextsTest, ListMarksADeviceForEachKindOfAutoUseSwitch)
{
    struct Case {
        const char* key;
        const char* value;
        bool marked;
    };
    const Case cases[] = {
        {"/AutoShare/HubOne.5", "1", true},              // the port
        {"/AutoShare/HubOne.24577.1027.5", "1", true},   // the device on that port
        {"/AutoShare/All", "1", true},                   // every device
        {"/AutoShare/HUBONE.5", "1", true},              // another letter case
        {"/AutoShare/HubOne.6", "1", false},             // another port
        {"/AutoShare/HubOne.5", "0", false},             // switched off
    };
    // The fixture's own device switch is taken away first, so only the case's key counts.
    ASSERT_TRUE(app_->configWriteString("/AutoShare/HubOne.24577.1027", "0"));
    // Each case switches on one key, looks at the list and switches the key off again, so the
    // cases do not add up. HubTwo's own switch stays on throughout, but it does not cover the
    // device looked at here.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        ASSERT_TRUE(app_->configWriteString(c.key, c.value));
        const std::string list = ask("LIST");
        // The two forms differ only in the "*", and both contain the whole rest of the line. A
        // case that expects no mark thus still requires that the device is listed.
        EXPECT_NE(list.find(c.marked ? "  *--> FT232R (hub1.5) \n" : "   --> FT232R (hub1.5) \n"), std::string::npos)
            << list;
        ASSERT_TRUE(app_->configWriteString(c.key, "0"));
    }
}

TEST_F(ReportTextsTest, DeviceInfoNamesTheDeviceAndWhoUsesIt)
{
    // The second request uses the number form, 2 × 4294967296 + 6, and the reply prints hub1.6:
    // the report chooses its own spelling of the address. The last two find nothing: 12884901898
    // would be address 10 on HubTwo, and device 9 belongs to connection 3, not to hub1.
    const Row rows[] = {
        {"DEVICE INFO,hub1.5",
         "ADDRESS: hub1.5\nVENDOR: FTDI\nVENDOR ID: 0x0403\nPRODUCT: FT232R\nPRODUCT ID: 0x6001\nIN USE BY: NO ONE\n",
         {}},
        {"DEVICE INFO,8589934598",
         "ADDRESS: hub1.6\nVENDOR: FTDI\nVENDOR ID: 0x03f0\nPRODUCT: LaserJet\nPRODUCT ID: 0x1234\nSERIAL: A1B2\n"
         "NICKNAME: Printer\nIN USE BY: YOU\n",
         {}},
        {"DEVICE INFO,hub1.7",
         "ADDRESS: hub1.7\nVENDOR: FTDI\nVENDOR ID: 0x0403\nPRODUCT: Scanner\nPRODUCT ID: 0x6010\n"
         "IN USE BY: alice AT 10.0.0.9 (alicepc)\n",
         {}},
        {"DEVICE INFO,hub1.8",
         "ADDRESS: hub1.8\nVENDOR: FTDI\nVENDOR ID: 0x0403\nPRODUCT: Dongle\nPRODUCT ID: 0x6011\nIN USE BY: SOMEONE",
         {}},
        {"DEVICE INFO,12884901897",
         "ADDRESS: 12884901897\nVENDOR: FTDI\nVENDOR ID: 0x0403\nPRODUCT: Camera\nPRODUCT ID: 0x6001\n"
         "IN USE BY: bob AT ::1\n",
         {}},
        {"DEVICE INFO,12884901898", "", {}},
        {"DEVICE INFO,hub1.9", "", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(ask(row.request), row.reply) << row.request;
}

// Servers that share a host name (both left at a system's default name, say): the name reaches
// only one of them, so the reports print the others' devices in the number form, and every
// address they print names its own device back, whichever server the name reaches.
TEST_F(ReportTextsTest, EveryPrintedAddressNamesItsDeviceAlsoWhenServersShareAHostName)
{
    // With HubOne from the fixture, three servers now claim "hub1". Each of them has a device at
    // address 5, so a lookup that picks the wrong server finds a real but different device, which
    // the name check below exposes.
    server(4, "HubThree", "hub1", "10.0.0.3", 7577, "SER3");
    server(5, "HubFour", "hub1", "10.0.0.4", 7578, "SER4");
    announce(record(4, 5, "Modem"));
    announce(record(5, 5, "Keyboard"));

    std::map<std::string, std::string> productOf;  // printed address -> device name
    const std::string list = ask("LIST");
    // The first group is the name shown and the second the address; the COM port in front of a
    // name is skipped. Only letters and digits match in a name, so device names in this fixture
    // must have no blanks.
    const std::regex line("--> (?:\\(COM[0-9]+\\) )?([A-Za-z0-9]+) \\(([^)]+)\\)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), line); it != std::sregex_iterator(); ++it)
        productOf[(*it)[2]] = (*it)[1];
    // Equal addresses would fall together in the map, so the size proves that they differ: four
    // devices on HubOne and one each on HubTwo, HubThree and HubFour make seven.
    ASSERT_EQ(productOf.size(), 7u) << list;  // the addresses are all different

    int byName = 0;
    for (const auto& [address, product] : productOf) {
        SCOPED_TRACE(address);
        const std::string info = ask("DEVICE INFO," + address);
        EXPECT_EQ(info.rfind("ADDRESS: " + address + "\n", 0), 0u) << info;
        // The list shows the nickname where there is one, so "Printer" is found in the NICKNAME
        // line, while its PRODUCT line says LaserJet.
        const bool named = info.find("\nPRODUCT: " + product + "\n") != std::string::npos ||
                           info.find("\nNICKNAME: " + product + "\n") != std::string::npos;
        EXPECT_TRUE(named) << info;
        // Counts the addresses printed in the host name form. If the name reaches HubOne, these
        // are its 4 devices; if it reaches one of the other two, it is 1. The test accepts both,
        // as which server wins is not fixed here.
        byName += address.rfind("hub1.", 0) == 0;
    }
    // The name reaches one of the three servers, whose devices keep it.
    EXPECT_TRUE(byName == 1 || byName == 4) << list;

    // A use of a printed address goes to the device's own connection.
    takeEvents();
    // Both devices have address 5, so only the connection id in the posted event tells them apart.
    // The address is looked up by device name in what LIST printed, in whichever form that was.
    // answer_ is set just for the request, so that the use replies at once.
    for (uint16_t id : {4, 5}) {
        std::string address;
        for (const auto& [a, product] : productOf)
            if (product == (id == 4 ? "Modem" : "Keyboard")) address = a;
        answer_ = answerWaits;
        EXPECT_EQ(ask("USE," + address), "OK");
        answer_ = nullptr;
        const std::vector<std::string> events = takeEvents();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), std::to_string(EVT_USE_DEVICE_REQUEST) + ":5@" + std::to_string(id));
    }
}

TEST_F(ReportTextsTest, ServerInfoReportsTheFirstServerOfThatExactName)
{
    // The blanks around the name are trimmed before the lookup. regex_match covers the whole
    // reply, and the duration may be 5 or 6 seconds because a second can pass between the
    // fixture's setup and the request.
    const std::string info = ask("SERVER INFO, HubTwo ");
    EXPECT_TRUE(std::regex_match(info, std::regex("NAME: HubTwo\nVERSION: 5\\.1\\.2\nSTATE: Logged in\n"
                                                  "ADDRESS: 192\\.168\\.1\\.2 \\(\\)\nPORT: 7576\n"
                                                  "CONNECTED FOR: [56] sec\nCONNECTION ID: 3\nINTERFACE: eth0\n"
                                                  "SERIAL NUMBER: SER2\n")))
        << info;
    // Unlike setting names, server names are compared with their letter case, so this finds
    // nothing and the reply is empty.
    EXPECT_EQ(ask("SERVER INFO,hubtwo"), "");

    // Connecting, with an error, not connected yet: no time and no serial.
    ConnectionEvent e;
    // This replaces what is known of connection 2. No version is set, hence "0.0.0", and without a
    // connect time the duration stays blank. The serial is set but must not be printed in this
    // state. The secure flag adds the second pair of brackets after the address, which an ordinary
    // connection does not have.
    e.connectionId = 2;
    e.state = 4;
    e.error = true;
    e.serverName = "HubOne";
    e.host = "10.1.1.1";
    e.port = 7575;
    e.serverSerial = "SER1";
    e.secure = true;
    ThreadEventBus::postPayload(EVT_CONNECTION_STATE, e);
    drainEventLoop();
    // (No connection manager here: no certificate details and no peer address.)
    EXPECT_EQ(ask("SERVER INFO,HubOne"),
              "NAME: HubOne\nVERSION: 0.0.0\nSTATE: Connecting (error)\n"
              "ADDRESS: 10.1.1.1 () ()\nPORT: 7575\nCONNECTED FOR: \nCONNECTION ID: 2\n"
              "INTERFACE: \nSERIAL NUMBER: \n");
}

TEST_F(ReportTextsTest, HelpIsTheCommandReferenceWithTheTogglesNextAction)
{
    // The two words between percent signs are placeholders for the parts that depend on the
    // current settings; the rest of the help is compared literally. The program path in the last
    // lines is the one given to the process state in SetUp().
    const std::string expected =
        "\nVelantra (v5.4.9) API commands (<> = required, [] = optional, | = OR):\n\n"
        "List devices:\n    \"LIST\"\n"
        "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n"
        "Use a device:\n    \"USE,<address>[,password]\"\n"
        "Stop using a device:\n    \"STOP USING,<address>\"\n"
        "Stop using all devices on all clients:\n    \"STOP USING ALL[,<address>[:port] | <Lumacast address>]\"\n"
        "Stop using all devices just for this client:\n    \"STOP USING ALL LOCAL\"\n"
        "Device Information:\n    \"DEVICE INFO,<address>\"\n"
        "Server Information:\n    \"SERVER INFO,<server name>\"\n"
        "Set device nickname:\n    \"DEVICE RENAME,<address>,<nickname>\"\n"
        "Rename server:\n    \"SERVER RENAME,<hubaddress:port>,<new name>\"\n"
        "Turn auto-use all devices %AUTOUSE%:\n    \"AUTO USE ALL\"\n"
        "Turn Auto-use all devices on this hub on/off:\n    \"AUTO USE HUB,<server name>\"\n"
        "Turn Auto-use any device on this port on/off:\n    \"AUTO USE PORT,<address>\"\n"
        "Turn Auto-use this device on any port on/off:\n    \"AUTO USE DEVICE,<address>\"\n"
        "Turn Auto-use this device on this port on/off:\n    \"AUTO USE DEVICE PORT,<address>\"\n"
        "Clear all auto-use settings:\n    \"AUTO USE CLEAR ALL\"\n"
        "Specify server to connect to:\n    \"MANUAL HUB ADD,<address>[:port] | <Lumacast address>\"\n"
        "Remove a manually specified hub:\n    \"MANUAL HUB REMOVE,<address>[:port] | <Lumacast address>\"\n"
        "Remove all manually specified hubs:\n    \"MANUAL HUB REMOVE ALL\"\n"
        "Add a reverse client to the server:\n    \"ADD REVERSE,<server serial>,<client address[:port]>\"\n"
        "Remove a reverse client from the server:\n    \"REMOVE REVERSE,<server serial>,<client address[:port]>\"\n"
        "List all reverse clients:\n    \"LIST REVERSE,<server serial>\"\n"
        "List manually specified hubs:\n    \"MANUAL HUB LIST\"\n"
        "Clear client log:\n    \"CLEAR LOG\"\n"
        "Set a custom device event:\n    \"CUSTOM EVENT,<address>,<event>\"\n"
        "Turn auto-find %AUTOFIND%:\n    \"AUTOFIND\"\n"
        "Turn reverse lookup on:\n    \"REVERSE\"\n"
        "Turn reverse SSL lookup on:\n    \"SSLREVERSE\"\n"
        "Shutdown the client:\n    \"EXIT\"\n"
        "Help:\n    \"HELP\"\n"
        "\nE.g: To get a list of devices, /opt/velantra/qocl32 -t \"LIST\""
        "\nE.g: Use a device, /opt/velantra/qocl32 -t \"USE,MyHub.114\"";
    // Fills in both placeholders in a fresh copy. The numbers 9 and 10 are the lengths of
    // %AUTOUSE% and %AUTOFIND% and must change along with those names.
    auto with = [&](const char* autoUse, const char* autoFind) {
        std::string text = expected;
        text.replace(text.find("%AUTOUSE%"), 9, autoUse);
        text.replace(text.find("%AUTOFIND%"), 10, autoFind);
        return text;
    };
    // The help names what the toggle would do next, the opposite of the current state: auto-use is
    // off, so it offers "on", and auto-find is on, so it offers "off".
    EXPECT_EQ(ask("HELP"), with("on", "off"));
    // The settings are written directly, because the recorder swallows the toggle events and
    // sending AUTO USE ALL would change nothing. LIST afterwards prints the states themselves, so
    // its words are the reverse of those in HELP.
    app_->configWriteBool("/AutoShare/All", true);
    app_->configWriteBool("/General/AutoFind", false);
    EXPECT_EQ(ask("HELP"), with("off", "on"));
    const std::string list = ask("LIST");
    EXPECT_NE(list.find("Auto-Find currently off\nAuto-Use All currently on\n"), std::string::npos) << list;
}

TEST_F(PipeCommandsTest, AnotherUsersPeerReadsValuesAsStoredAndThisUserReadsThemExpanded)
{
    ::setenv("QO_PIPE_TEST_NUMBER", "7", 1);
    // Two values refer to environment variables, once as $NAME and once as ${NAME}. The variable
    // of the second is set just before, so its expanded value is known to be 7.
    start("[General]\nHome=$HOME/x\nNumber=${QO_PIPE_TEST_NUMBER}\nPlain=5\n");
    const int self = static_cast<int>(::geteuid());
    const int other = self == 65534 ? 65533 : 65534;
    // HOME must be set in the environment of the test run, as the expected expanded text is built
    // from it.
    const std::string home = std::getenv("HOME");
    struct Case {
        const char* request;
        std::string asStored;  // what another user's peer (or an unknown one) reads
        std::string expanded;  // what this process's own user and root read
    };
    // Read as stored, "${QO_PIPE_TEST_NUMBER}" is not a number, so the caller gets the default
    // from its own request: 3 for the integers, and FALSE or TRUE depending on the 0 or 1 it sent.
    // Expanded, it is 7, which also counts as TRUE. A default is returned literally even to this
    // user: asking for a missing key with $HOME gives back "$HOME".
    const Case cases[] = {
        {"CONFIG_READ_STRING,/General/Home", "$HOME/x", home + "/x"},
        {"CONFIG_READ_STRING,/general/home,fallback", "$HOME/x", home + "/x"},
        {"CONFIG_READ_LONG,/General/Number,3", "3", "7"},
        {"CONFIG_READ_INT,/General/Number,3", "3", "7"},
        {"CONFIG_READ_BOOL,/General/Number,0", "FALSE", "TRUE"},
        {"CONFIG_READ_BOOL,/General/Number,1", "TRUE", "TRUE"},
        // What holds no reference reads the same for every peer, and so do missing keys.
        {"CONFIG_READ_STRING,/General/Plain", "5", "5"},
        {"CONFIG_READ_LONG,/General/Plain,3", "5", "5"},
        {"CONFIG_READ_BOOL,/General/Plain,0", "TRUE", "TRUE"},
        {"CONFIG_READ_STRING,/General/Missing,$HOME", "$HOME", "$HOME"},
        {"CONFIG_READ_LONG,/General/Missing,4", "4", "4"},
        {"CONFIG_READ_BOOL,/General/Missing,1", "TRUE", "TRUE"},
    };
    // The peers form two pairs that must agree: an unknown peer (-1) reads like another user, and
    // root reads like the process's own user. Asking them in turn also shows that one peer's way
    // of reading does not carry over to the next.
    for (const Case& c : cases) {
        EXPECT_EQ(server_->askAs(c.request, other), c.asStored) << c.request;
        EXPECT_EQ(server_->askAs(c.request, -1), c.asStored) << c.request;
        EXPECT_EQ(server_->askAs(c.request, self), c.expanded) << c.request;
        EXPECT_EQ(server_->askAs(c.request, 0), c.expanded) << c.request;
    }
    // The reads as stored leave the core's own reads expanding.
    EXPECT_EQ(server_->askAs(cases[0].request, other), "$HOME/x");
    EXPECT_EQ(setting("/General/Home"), home + "/x");
    ::unsetenv("QO_PIPE_TEST_NUMBER");
}

}  // namespace
