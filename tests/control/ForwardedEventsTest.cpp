// The pipe's "EVT" request: the thread events a service's front end forwards, rebuilt from
// their XML form and posted with their payloads intact; everything else refused with nothing
// posted.

#include "InterpreterFixture.h"
#include "core/HostPortPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"

#include <map>
#include <set>

namespace {

// The forwarded events: each payload class with the ids that carry it.
const std::map<std::string, std::set<int>> kAccepted = {
    {"QualifiedAddressPayload", {17, 58, 59}},
    {"StringPayload", {23, 24, 63}},
    {"IgnoreDevicePayload", {73}},
    {"AddressConnIdStringPayload", {81, 82, 84}},
    {"SetDeviceNicknamePayload", {25}},
    {"ToggleAutoUsePayload", {50, 51, 52, 53}},
    {"RenameServerPayload", {18}},
    {"HostPortPayload", {21, 22}},
    {"ReversePayload", {75, 76}},
};

// Events that the core and its lookups post by themselves while a test runs; they are left
// to their handlers and not recorded.
const std::set<int> kBackground = {EVT_STATUS_TEXT,      EVT_APPLY_AUTOFIND,  EVT_SERVER_FOUND,
                                   EVT_REFRESH_LOOKUPS,  EVT_CONNECTION_STATE, EVT_DEVICE_STATE,
                                   EVT_LOOKUP_CONTROL,   EVT_LOG_ITEM,        EVT_IPC_REQUEST,
                                   EVT_LATENCY_SAMPLE,   EVT_DEVICE_COM_PORT};

// One sample of each class, every field set, with texts that need escaping and commas.
const wxString kText = wxString::FromUTF8("a,b \"<&>' \xc3\xa9");

QualifiedAddressPayload qualifiedAddress()
{
    QualifiedAddressPayload p;
    p.address = 4294967295u;
    p.connectionId = 65535;
    return p;
}
StringPayload string(const wxString& text = kText)
{
    StringPayload p;
    p.string = text;
    return p;
}
IgnoreDevicePayload ignoreDevice()
{
    IgnoreDevicePayload p;
    p.idVendor = 0x0403;
    p.idProduct = 0x6001;
    p.connectionId = 7;
    p.deviceSerial = kText;
    p.qualifyBySerial = true;
    return p;
}
SetDeviceNicknamePayload nickname()
{
    SetDeviceNicknamePayload p;
    p.address = 5;
    p.connectionId = 2;
    p.idVendor = 0x03f0;
    p.idProduct = 0x1234;
    p.deviceSerial = "A1B2";
    p.nickname = kText;
    return p;
}
ToggleAutoUsePayload toggle()
{
    ToggleAutoUsePayload p;
    p.serverSerial = "SER1";
    p.serverName = kText;
    p.serverInterfaceName = "eth0";
    p.idProduct = 24577;
    p.idVendor = 1027;
    p.address = 9;
    p.connectionId = 3;
    p.state = 3;
    return p;
}
RenameServerPayload rename()
{
    RenameServerPayload p;
    p.serverSerial = "SER1";
    p.serverName = kText;
    return p;
}
HostPortPayload hostPort()
{
    HostPortPayload p;
    p.host = "[::1]";
    p.port = 7580;
    return p;
}
ReversePayload reverse()
{
    ReversePayload p;
    p.serverSerial = "SER1";
    p.clientHost = kText;
    p.clientPort = 17600;
    return p;
}

// The sample's XML form for an id, by class name.
wxString sampleXml(const std::string& className, int id)
{
    if (className == "QualifiedAddressPayload") return qualifiedAddress().toXml(id);
    if (className == "StringPayload") return string().toXml(id);
    if (className == "IgnoreDevicePayload") return ignoreDevice().toXml(id);
    if (className == "AddressConnIdStringPayload") return AddressConnIdStringPayload(6, 2, kText).toXml(id);
    if (className == "SetDeviceNicknamePayload") return nickname().toXml(id);
    if (className == "ToggleAutoUsePayload") return toggle().toXml(id);
    if (className == "RenameServerPayload") return rename().toXml(id);
    if (className == "HostPortPayload") return hostPort().toXml(id);
    return reverse().toXml(id);
}

// What a recorded event carried: its payload's XML form for its id, or nothing.
template <class T>
bool describeAs(const wxThreadEvent& event, std::string& out)
{
    T payload;
    if (!ThreadEventBus::holds<T>(event) || !ThreadEventBus::takePayload(event, payload)) return false;
    out = payload.toXml(event.GetId()).utf8_string();
    return true;
}

std::string describe(const wxThreadEvent& event)
{
    std::string text;
    if (describeAs<QualifiedAddressPayload>(event, text) || describeAs<StringPayload>(event, text) ||
        describeAs<IgnoreDevicePayload>(event, text) || describeAs<AddressConnIdStringPayload>(event, text) ||
        describeAs<SetDeviceNicknamePayload>(event, text) || describeAs<ToggleAutoUsePayload>(event, text) ||
        describeAs<RenameServerPayload>(event, text) || describeAs<HostPortPayload>(event, text) ||
        describeAs<ReversePayload>(event, text))
        return text;
    return std::to_string(event.GetId());
}

class ForwardedEventsTest : public controltest::InterpreterFixture {
protected:
    // Records (and keeps from the core's handlers) every event but the background ones.
    void SetUp() override
    {
        InterpreterFixture::SetUp();
        start();
        for (const ThreadEventInfo& info : allThreadEvents())
            if (!kBackground.count(info.id)) recorder_.bind(info.id, &ForwardedEventsTest::record, this);
    }
    void TearDown() override
    {
        recorder_.unbindAll();
        InterpreterFixture::TearDown();
    }
    void record(wxThreadEvent& event) { recorded_.push_back(describe(event)); }
    std::vector<std::string> takeRecorded() { return std::exchange(recorded_, {}); }

    std::string forward(const wxString& xml, int uid) { return ask("EVT," + xml.utf8_string(), uid); }

private:
    ThreadEventBindings recorder_;
    std::vector<std::string> recorded_;
};

TEST_F(ForwardedEventsTest, EveryForwardedEventIsPostedWithItsPayloadIntact)
{
    for (const auto& [className, ids] : kAccepted) {
        for (int id : ids) {
            const wxString xml = sampleXml(className, id);
            EXPECT_EQ(forward(xml, other()), "OK") << xml;
            EXPECT_EQ(takeRecorded(), std::vector<std::string>{xml.utf8_string()}) << xml;
        }
    }
}

TEST_F(ForwardedEventsTest, EveryOtherIdAndClassIsRefusedAndNothingIsPosted)
{
    std::vector<std::string> classes;
    for (const auto& entry : kAccepted) classes.push_back(entry.first);
    // Classes of events that no front end forwards, and none.
    for (const char* name : {"ConnectionEvent", "DeviceEvent", "AppExitRequestPayload", "IPCRequestPayload",
                             "ToggleLumacastPayload", "Anything"})
        classes.push_back(name);
    std::vector<int> ids = {-1, 0, 113, 4096, 2147483647};
    for (const ThreadEventInfo& info : allThreadEvents()) ids.push_back(info.id);

    int refused = 0;
    for (const std::string& className : classes) {
        for (int id : ids) {
            auto accepted = kAccepted.find(className);
            if (accepted != kAccepted.end() && accepted->second.count(id)) continue;
            // From a privileged peer, so that only the kind of event decides.
            const std::string xml = "<" + className + " eventId=\"" + std::to_string(id) + "\" address=\"5\"/>";
            const std::string reply = forward(wxString::FromUTF8(xml), self());
            EXPECT_EQ(reply, "ERROR: Event not accepted") << xml;
            ++refused;
        }
    }
    EXPECT_GT(refused, 1000);
    EXPECT_TRUE(takeRecorded().empty());
}

struct Row {
    std::string request;
    std::string reply;
    std::vector<std::string> posted;
};

TEST_F(ForwardedEventsTest, MalformedOrUnusualRequestsGetTheirReplies)
{
    std::string deep;  // deeper than the parser goes
    for (int i = 0; i < 1000; ++i) deep += "<a>";
    for (int i = 0; i < 1000; ++i) deep += "</a>";
    const std::string use58 = "<QualifiedAddressPayload eventId=\"58\" address=\"5\" connectionId=\"2\"/>\n";
    const std::vector<Row> rows = {
        {"EVT", "ERROR:XML load failed", {}},
        {"EVT,", "ERROR:XML load failed", {}},
        {"EVT,   ", "ERROR:XML load failed", {}},
        {"EVT,<QualifiedAddressPayload", "ERROR:XML load failed", {}},
        {"EVT,<QualifiedAddressPayload eventId=\"58\" address=\"5\">", "ERROR:XML load failed", {}},
        {"EVT,<QualifiedAddressPayload eventId=58/>", "ERROR:XML load failed", {}},
        {"EVT,<QualifiedAddressPayload eventId=\"58\" eventId=\"3\"/>", "ERROR:XML load failed", {}},
        {"EVT,just text", "ERROR:XML load failed", {}},
        {"EVT,<!-- nothing -->", "ERROR:XML load failed", {}},
        {"EVT,<?xml version=\"1.0\"?>", "ERROR:XML load failed", {}},
        {"EVT," + deep, "ERROR:XML load failed", {}},
        {"EVT,<StringPayload eventId=\"23\" string=\"&bogus;\"/><", "ERROR:XML load failed", {}},
        // The id is the leading integer of the first "eventId"; missing, it is 0.
        {"EVT,<QualifiedAddressPayload address=\"5\" connectionId=\"2\"/>", "ERROR: Event not accepted", {}},
        {"EVT,<QualifiedAddressPayload eventId=\"\" address=\"5\"/>", "ERROR: Event not accepted", {}},
        {"EVT,<QualifiedAddressPayload eventId=\"-58\" address=\"5\"/>", "ERROR: Event not accepted", {}},
        {"EVT,<QualifiedAddressPayload eventId=\"4294967354\" address=\"5\"/>", "ERROR: Event not accepted", {}},
        {"EVT,<QualifiedAddressPayload eventId=\"58abc\" address=\"5\" connectionId=\"2\"/>", "OK", {use58}},
        {"EVT,<QualifiedAddressPayload eventId=\" 58\" address=\"5\" connectionId=\"2\"/>", "OK", {use58}},
        // Names compare exactly.
        {"EVT,<qualifiedAddressPayload eventId=\"58\"/>", "ERROR: Event not accepted", {}},
        {"EVT,<QualifiedAddressPayload EVENTID=\"58\"/>", "ERROR: Event not accepted", {}},
        // Missing fields keep their defaults, unknown ones are ignored, order does not matter.
        {"EVT,<QualifiedAddressPayload eventId=\"58\"/>", "OK",
         {"<QualifiedAddressPayload eventId=\"58\" address=\"0\" connectionId=\"0\"/>\n"}},
        {"EVT,<QualifiedAddressPayload connectionId=\"2\" extra=\"x\" address=\"5\" eventId=\"58\"/>", "OK", {use58}},
        {"EVT,<ReversePayload clientPort=\"7000\" clientHost=\"10.0.0.5\" eventId=\"75\" serverSerial=\"S1\"/>", "OK",
         {"<ReversePayload eventId=\"75\" serverSerial=\"S1\" clientHost=\"10.0.0.5\" clientPort=\"7000\"/>\n"}},
        // Only the first element counts; white space, a declaration, comments and children
        // around it do not matter, nor does the case of the command.
        {"evt,  <?xml version=\"1.0\"?><!-- c --><StringPayload eventId=\"23\" string=\"a,b\"><x/></StringPayload>"
         "<QualifiedAddressPayload eventId=\"58\"/>  ",
         "OK",
         {"<StringPayload eventId=\"23\" string=\"a,b\"/>\n"}},
        {"EVT,<StringPayload eventId=\"63\" string=\"USER,traceMsgs=on\"/>", "OK",
         {"<StringPayload eventId=\"63\" string=\"USER,traceMsgs=on\"/>\n"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ask(row.request, other()), row.reply) << row.request.substr(0, 200);
        EXPECT_EQ(takeRecorded(), row.posted) << row.request.substr(0, 200);
    }
}

// As with the pipe commands that do the same: storing an event hook takes a privileged peer,
// and so do a command for the kernel driver and the forgetting of saved device passwords.
TEST_F(ForwardedEventsTest, HookStoringEventsAndDriverCommandsNeedAPrivilegedPeer)
{
    const std::vector<wxString> privileged = {
        AddressConnIdStringPayload(5, 2, "ONCLIENTBEFOREBIND.x=touch /tmp/x").toXml(EVT_CUSTOM_EVENT_REQUEST),
        AddressConnIdStringPayload(5, 2, "  onClientAfterUnbind=touch /tmp/x").toXml(EVT_CUSTOM_EVENT_REQUEST),
        string("DRIVER,SET ADDRESS_INSTANCEID").toXml(EVT_CUSTOM_COMMAND),
        string("driver,x").toXml(EVT_CUSTOM_COMMAND),
        // Forgetting every saved device password, and one device's.
        AddressConnIdStringPayload(0, 0, "").toXml(EVT_PRESAVED_PASSWORD),
        AddressConnIdStringPayload(5, 2, "").toXml(EVT_PRESAVED_PASSWORD),
    };
    for (const wxString& xml : privileged) {
        EXPECT_EQ(forward(xml, other()), "ERROR: Access denied") << xml;
        EXPECT_EQ(forward(xml, -1), "ERROR: Access denied") << xml;
        EXPECT_TRUE(takeRecorded().empty()) << xml;
        EXPECT_EQ(forward(xml, self()), "OK") << xml;
        EXPECT_EQ(forward(xml, 0), "OK") << xml;
        EXPECT_EQ(takeRecorded(), (std::vector<std::string>{xml.utf8_string(), xml.utf8_string()})) << xml;
    }
    // The same events with other texts stay open to every peer; a hook may never be stored
    // directly, not even by a privileged peer.
    const std::vector<wxString> open = {
        AddressConnIdStringPayload(5, 2, "power_cycle_port").toXml(EVT_CUSTOM_EVENT_REQUEST),
        AddressConnIdStringPayload(5, 2, "secret").toXml(EVT_PRESAVED_PASSWORD),
        string("USER,traceMsgs=on").toXml(EVT_CUSTOM_COMMAND),
        string("ONCLIENT=x").toXml(EVT_CUSTOM_COMMAND),
    };
    for (const wxString& xml : open) {
        EXPECT_EQ(forward(xml, other()), "OK") << xml;
        EXPECT_EQ(takeRecorded(), std::vector<std::string>{xml.utf8_string()}) << xml;
    }
    EXPECT_EQ(forward(AddressConnIdStringPayload(5, 2, "onClientBeforeBind=x").toXml(EVT_SET_CLIENT_HOOK), self()),
              "ERROR: Event not accepted");
    EXPECT_TRUE(takeRecorded().empty());
}

}  // namespace
