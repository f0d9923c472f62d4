// The client-state document of "GET CLIENT STATE": its elements and attributes over the core's
// snapshots, the auto-use keyword, and the element readers of the front end.

#include "InterpreterFixture.h"
#include "core/ClientStateXml.h"
#include "support/AwkwardTexts.h"

#include <tinyxml2.h>
#include <map>
#include <regex>
#include <tuple>

namespace {

using coretest::otherUUID;
using coretest::ourUUID;
using Attributes = std::vector<std::pair<std::string, std::string>>;

constexpr TimeValue kConnected = 1700000000;  // 2023-11-14T22:13:20 UTC

// Keeps the attributes in document order, so comparing two lists checks the order as well as names
// and values. The values come from tinyxml2 with their entities already resolved.
Attributes attributesOf(const tinyxml2::XMLElement* element)
{
    Attributes list;
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a; a = a->Next())
        list.emplace_back(a->Name(), a->Value());
    return list;
}

// Steps over elements only, so text or comments between them are left out. The pointers belong to
// the parsed document and last no longer than its content.
std::vector<const tinyxml2::XMLElement*> childrenOf(const tinyxml2::XMLElement* element)
{
    std::vector<const tinyxml2::XMLElement*> list;
    for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) list.push_back(child);
    return list;
}

// The connected hub most tests start from. transportId is left at its default, so the expected
// document shows what an unset identifier looks like.
ConnectionEvent hubOne()
{
    ConnectionEvent e;
    e.connectionId = 2;
    e.secure = true;
    e.serverMajor = 5;
    e.serverMinor = 1;
    e.serverRevision = 2;
    e.remoteAdmin = false;
    // Holds all five characters that XML text has to escape: both quotes, the ampersand and the
    // angle brackets.
    e.serverName = "Hub \"One\" & <Co> 'x'";
    e.interfaceName = "eth0";
    e.hostname = "hub1";
    e.serverSerial = "SER1";
    e.state = 3;
    e.connectedTime = kConnected;
    e.host = "127.0.0.1";
    e.port = 7575;
    e.error = false;
    e.uuid = ourUUID();
    e.lumacastEnabled = true;
    e.lumacastAvailable = false;
    // Sixteen different bytes, 0 to 15, so a swapped or missing byte would show in the Base64
    // text.
    for (uint8_t i = 0; i < 16; ++i) e.lumacastId[i] = i;
    // Each byte differs, which makes the byte order visible: the document has to carry 01 02 03
    // 04, the low byte first.
    e.lumacastPin = 0x04030201;
    e.lumacastAuthorized = true;
    return e;
}

// The contrast to hubOne: another id, serial and UUID, the error flag set, and a connection time
// of 0. Tests that need it connected set state 3 themselves.
ConnectionEvent hubTwo()
{
    ConnectionEvent e;
    e.connectionId = 3;
    e.serverName = "HubTwo";
    e.serverSerial = "SER2";
    e.host = "192.168.1.2";
    e.port = 7576;
    e.state = 4;
    e.error = true;
    e.connectedTime = 0;
    e.uuid = otherUUID();
    return e;
}

// A device with nearly every field filled, on connection 2 like hubOne. Its address 6 is also the
// one for which the tests set a COM port.
DeviceEvent printer()
{
    DeviceEvent d;
    d.vendor = "HP";
    d.product = "LaserJet <P&Q>";
    d.idVendor = 0x03f0;
    d.idProduct = 0x1234;
    d.address = 6;
    d.connectionId = 2;
    d.state = 3;
    d.serverSerial = "SER1";
    // Deliberately unlike the name in hubOne, so a test can tell the device record's own server
    // name from that of the connection.
    d.serverName = "a stale name";
    d.serverInterfaceName = "eth0";
    d.deviceSerial = "A1B2";
    d.connectionUUID = ourUUID();
    d.boundConnectionUUID = otherUUID();
    d.boundConnectionIp = {10, 0, 0, 9};
    // Sets only the last of the sixteen bytes, so the expected text is zeros up to its very end.
    d.boundConnectionIp6[15] = 1;
    d.boundClientHostname = "alicepc";
    d.nickname = "Printer";
    d.clientId = "alice";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 2;
    d.firstInterfaceClass = 255;
    d.firstInterfaceSubClass = 0;
    d.firstInterfaceProtocol = 7;
    d.hideClientInfo = true;
    return d;
}

// Fills only what identifies a device; the rest keeps its defaults, which the document test
// expects as zeros, empty texts and false. In decimal the ids are vendor 1027 and product 24577,
// the form used in the document and the auto-use keys.
DeviceEvent plainDevice(uint16_t connectionId, uint32_t address)
{
    DeviceEvent d;
    d.vendor = "FTDI";
    d.product = "FT232R";
    d.idVendor = 0x0403;
    d.idProduct = 0x6001;
    d.address = address;
    d.connectionId = connectionId;
    d.state = 1;
    return d;
}

// Every field of a record, for comparing a record read back with the one written.
auto fields(const ConnectionEvent& e)
{
    // A tuple gives the record an equality that EXPECT_EQ can use. The list is kept by hand: a
    // field left out here can differ without any test noticing.
    return std::make_tuple(e.connectionId, e.secure, e.serverMajor, e.serverMinor, e.serverRevision, e.remoteAdmin,
                           e.serverName, e.interfaceName, e.hostname, e.serverSerial, e.state, e.connectedTime, e.host,
                           e.port, e.error, e.uuid, e.transportId, e.lumacastEnabled, e.lumacastAvailable,
                           e.lumacastId, e.lumacastPin, e.lumacastAuthorized);
}
auto fields(const DeviceEvent& d)
{
    // The elements also carry comPortName and autoUse, which have no field here; tests read those
    // two from the attributes directly.
    return std::make_tuple(d.vendor, d.product, d.idVendor, d.idProduct, d.address, d.connectionId, d.state,
                           d.serverSerial, d.serverName, d.serverInterfaceName, d.deviceSerial, d.connectionUUID,
                           d.boundConnectionUUID, d.boundConnectionIp, d.boundConnectionIp6, d.boundClientHostname,
                           d.nickname, d.clientId, d.numConfigurations, d.numInterfacesInFirstConfiguration,
                           d.firstInterfaceClass, d.firstInterfaceSubClass, d.firstInterfaceProtocol,
                           d.hideClientInfo);
}

// Adds to the interpreter fixture a way to fetch the document as a client command would, and to
// split it by server for inspection. Tests post records and settings first, then call state(),
// whose text servers() parses and checks for its general shape.
class ClientStateTest : public controltest::InterpreterFixture {
protected:
    // Sends the command anew on each call, so a test can change settings and ask again.
    std::string state() { return ask("GET CLIENT STATE", other()); }

    // The document parsed: each server element's children by the connection id of its first.
    std::map<std::string, std::vector<const tinyxml2::XMLElement*>> servers(const std::string& text)
    {
        // Parsing replaces the former content of document_, so element pointers from an earlier
        // call are no longer valid after this one.
        EXPECT_EQ(document_.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
        std::map<std::string, std::vector<const tinyxml2::XMLElement*>> byId;
        const tinyxml2::XMLElement* root = document_.RootElement();
        // After a failed parse there may be no root. The failure is already recorded above, and
        // the empty map lets the caller's size check stop the test.
        if (!root) return byId;
        // The root stands alone: it has no attributes and no sibling element, and everything else
        // hangs below it.
        EXPECT_STREQ(root->Name(), "state");
        EXPECT_EQ(root->FirstAttribute(), nullptr);
        EXPECT_EQ(root->NextSiblingElement(), nullptr);
        for (const tinyxml2::XMLElement* server : childrenOf(root)) {
            EXPECT_STREQ(server->Name(), "server");
            EXPECT_EQ(server->FirstAttribute(), nullptr);
            std::vector<const tinyxml2::XMLElement*> children = childrenOf(server);
            // The connection has to come first, since its id is the key of the result. A server
            // that lacks it is reported and skipped, so the others are still checked.
            if (children.empty() || std::string(children[0]->Name()) != "connection") {
                ADD_FAILURE() << "a server without its connection element";
                continue;
            }
            // Starts at 1 because the connection sits at 0; every later child has to be a device.
            for (size_t i = 1; i < children.size(); ++i) EXPECT_STREQ(children[i]->Name(), "device");
            // The key is the id as text, such as "2". If two servers carried the same id the later
            // would replace the earlier, and the caller's size check would show it.
            byId[children[0]->Attribute("connectionId")] = children;
        }
        return byId;
    }

    // Owns the elements that servers() returns pointers to, so it has to live as long as the test
    // uses them.
    tinyxml2::XMLDocument document_;
};

TEST_F(ClientStateTest, WithoutConnectionsTheDocumentIsTheEmptyRootAlone)
{
    start();
    EXPECT_EQ(state(), "<state/>\n");
}

TEST_F(ClientStateTest, EveryConnectionAndDeviceIsAnElementWithTheAttributesInTheirOrder)
{
    // The devices are posted with addresses 5, 6 and 9, and are expected in that order. Devices 6
    // and 9 get a COM-port entry, device 5 none, which covers the attribute with a name, with an
    // empty text and left out.
    start();
    post(hubOne());
    post(hubTwo());
    post(plainDevice(2, 5));
    post(printer());
    post(plainDevice(2, 9));
    comPort(2, 6, "COM3");
    comPort(2, 9, "");
    // Turns auto-use on for the server that has no devices. The devices of the other server must
    // still say "not-set".
    app_->configWriteString("/AutoShare/HubTwo", "1");

    const std::string text = state();
    // Non-compact printing: one element a line, four blanks a level, empty elements closed.
    EXPECT_TRUE(std::regex_match(text, std::regex("<state>\n(    <server>\n(        <(connection|device) [^\n]*/>\n)+"
                                                  "    </server>\n){2}</state>\n")))
        << text;
    // The five entities in text values.
    EXPECT_NE(text.find("serverName=\"Hub &quot;One&quot; &amp; &lt;Co&gt; &apos;x&apos;\""), std::string::npos);

    // From here on the parsed values are compared, so the entities checked in the raw text above
    // appear as plain characters.
    auto byId = servers(text);
    ASSERT_EQ(byId.size(), 2u) << text;
    const auto& one = byId["2"];
    // Stops the test here if an element is missing, as the lines below index up to the last
    // device.
    ASSERT_EQ(one.size(), 4u) << "the connection and its three devices";
    // Flags are written as "true" or "false", except lumacastAuthorized, which is "1". The time is
    // local time without a zone, and an empty ip closes the list.
    EXPECT_EQ(attributesOf(one[0]), (Attributes{{"connectionId", "2"},
                                                {"secure", "true"},
                                                {"serverMajor", "5"},
                                                {"serverMinor", "1"},
                                                {"serverRevision", "2"},
                                                {"remoteAdmin", "false"},
                                                {"serverName", "Hub \"One\" & <Co> 'x'"},
                                                {"interfaceName", "eth0"},
                                                {"hostname", "hub1"},
                                                {"serverSerial", "SER1"},
                                                {"state", "3"},
                                                {"connectedTime", "2023-11-14T22:13:20"},
                                                {"host", "127.0.0.1"},
                                                {"port", "7575"},
                                                {"error", "false"},
                                                {"uuid", "EREREREREREREREREREREQ=="},
                                                {"transportId", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                                {"lumacastEnabled", "true"},
                                                {"lumacastAvailable", "false"},
                                                {"lumacastId", "AAECAwQFBgcICQoLDA0ODw=="},
                                                {"lumacastPin", "AQIDBA=="},
                                                {"lumacastAuthorized", "1"},
                                                {"ip", ""}}));
    // In the order of the device list; the server's auto-use key is named after the
    // connection's record, whatever name the device record carries.
    EXPECT_EQ(attributesOf(one[1]), (Attributes{{"vendor", "FTDI"},
                                                {"product", "FT232R"},
                                                {"idVendor", "1027"},
                                                {"idProduct", "24577"},
                                                {"address", "5"},
                                                {"connectionId", "2"},
                                                {"state", "1"},
                                                {"serverSerial", ""},
                                                {"serverName", ""},
                                                {"serverInterfaceName", ""},
                                                {"deviceSerial", ""},
                                                {"connectionUUID", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                                {"boundConnectionUUID", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                                {"boundConnectionIp", "AAAAAA=="},
                                                {"boundConnectionIp6", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                                {"boundClientHostname", ""},
                                                {"nickname", ""},
                                                {"clientId", ""},
                                                {"numConfigurations", "0"},
                                                {"numInterfacesInFirstConfiguration", "0"},
                                                {"firstInterfaceClass", "0"},
                                                {"firstInterfaceSubClass", "0"},
                                                {"firstInterfaceProtocol", "0"},
                                                {"hideClientInfo", "false"},
                                                {"autoUse", "not-set"}}));
    // Ids appear in decimal: 0x03f0 as 1008 and 0x1234 as 4660. The record's own stale server name
    // is written unchanged. As this device has a COM-port entry, comPortName stands between the
    // record's fields and autoUse.
    EXPECT_EQ(attributesOf(one[2]), (Attributes{{"vendor", "HP"},
                                                {"product", "LaserJet <P&Q>"},
                                                {"idVendor", "1008"},
                                                {"idProduct", "4660"},
                                                {"address", "6"},
                                                {"connectionId", "2"},
                                                {"state", "3"},
                                                {"serverSerial", "SER1"},
                                                {"serverName", "a stale name"},
                                                {"serverInterfaceName", "eth0"},
                                                {"deviceSerial", "A1B2"},
                                                {"connectionUUID", "EREREREREREREREREREREQ=="},
                                                {"boundConnectionUUID", "IiIiIiIiIiIiIiIiIiIiIg=="},
                                                {"boundConnectionIp", "CgAACQ=="},
                                                {"boundConnectionIp6", "AAAAAAAAAAAAAAAAAAAAAQ=="},
                                                {"boundClientHostname", "alicepc"},
                                                {"nickname", "Printer"},
                                                {"clientId", "alice"},
                                                {"numConfigurations", "1"},
                                                {"numInterfacesInFirstConfiguration", "2"},
                                                {"firstInterfaceClass", "255"},
                                                {"firstInterfaceSubClass", "0"},
                                                {"firstInterfaceProtocol", "7"},
                                                {"hideClientInfo", "true"},
                                                {"comPortName", "COM3"},
                                                {"autoUse", "not-set"}}));
    // An empty COM-port entry still names the port.
    const Attributes nine = attributesOf(one[3]);
    EXPECT_EQ(nine[4], (std::pair<std::string, std::string>{"address", "9"}));
    // Looks at the last two attributes only; the fields before them follow the same order as for
    // device 5.
    EXPECT_EQ(Attributes(nine.end() - 2, nine.end()), (Attributes{{"comPortName", ""}, {"autoUse", "not-set"}}));

    const auto& two = byId["3"];
    // Checked before two[0] is used, because looking up an id that is not in the map would give an
    // empty list.
    ASSERT_EQ(two.size(), 1u) << "a connection without devices holds its connection element alone";
    const Attributes connecting = attributesOf(two[0]);
    // The same 23 attributes as for the first hub, which makes the fixed positions below valid: 10
    // is state, 11 connectedTime and 14 error.
    ASSERT_EQ(connecting.size(), 23u);
    EXPECT_EQ(connecting[10], (std::pair<std::string, std::string>{"state", "4"}));
    // A time of 0 is a valid time, the epoch itself, and is written in full; only an invalid one
    // such as -1 is written without date and time.
    EXPECT_EQ(connecting[11], (std::pair<std::string, std::string>{"connectedTime", "1970-01-01T00:00:00"}));
    EXPECT_EQ(connecting[14], (std::pair<std::string, std::string>{"error", "true"}));
}

TEST_F(ClientStateTest, WhatIsWrittenReadsBackFieldForField)
{
    start();
    ConnectionEvent unknownTime = hubTwo();
    // Stands for no valid time. It is written as a bare "T", which the reader turns back into -1,
    // so even this value survives the round trip.
    unknownTime.connectedTime = -1;
    unknownTime.transportId.fill(0xfe);
    // Mixes two-byte and three-byte UTF-8 characters with quotes, so both the encoding and the
    // escaping have to be undone correctly.
    unknownTime.serverName = wxString::FromUTF8("Z\xc3\xbcrich \xe2\x80\x94 \"lab\"");
    // A negative port checks that the sign is kept in both directions.
    unknownTime.port = -5;
    unknownTime.state = 1;
    post(hubOne());
    post(unknownTime);
    DeviceEvent last = printer();
    // The largest 32-bit address, which a reader going through a signed 32-bit integer could not
    // return.
    last.address = 4294967295u;
    // Moves the copy to the second hub, so each server element holds one device and both readers
    // are tried on both.
    last.connectionId = 3;
    // The largest value a 16-bit id can hold.
    last.idVendor = 65535;
    last.boundConnectionIp6.fill(0xff);
    post(printer());
    post(last);
    // A non-UTC zone: the local time written is the local time read.
    setTimeZone("XST-5:30");

    // The zone is set before the document is written and stays for the reading, as both directions
    // use local time. It lies 5:30 east of UTC, so 22:13:20 on the 14th becomes 03:43:20 on the
    // 15th.
    auto byId = servers(state());
    ASSERT_EQ(byId.size(), 2u);
    // The records are read while document_ still holds this text; another call of servers() would
    // replace the elements.
    const ConnectionEvent one = ClientStateXml::connectionEventFromXml(*byId["2"][0]);
    const ConnectionEvent two = ClientStateXml::connectionEventFromXml(*byId["3"][0]);
    EXPECT_EQ(fields(one), fields(hubOne()));
    EXPECT_EQ(fields(two), fields(unknownTime));
    EXPECT_STREQ(byId["3"][0]->Attribute("connectedTime"), "T") << "no valid time: the separator alone";
    EXPECT_STREQ(byId["2"][0]->Attribute("connectedTime"), "2023-11-15T03:43:20");
    // Guards the index 1 used below: each server has to hold its connection and exactly one
    // device.
    ASSERT_EQ(byId["2"].size(), 2u);
    ASSERT_EQ(byId["3"].size(), 2u);
    EXPECT_EQ(fields(ClientStateXml::deviceEventFromXml(*byId["2"][1])), fields(printer()));
    EXPECT_EQ(fields(ClientStateXml::deviceEventFromXml(*byId["3"][1])), fields(last));
}

// Server names and nicknames come from servers and users: whatever they hold, the document is
// one that any XML reader takes, and each text reads back as near as XML lets it.
TEST_F(ClientStateTest, AwkwardTextsGiveADocumentEveryReaderTakes)
{
    start();
    // Each round posts the same connection id and device address again, so the new record takes
    // the place of the former one, and the document stays at one server with one device.
    for (const qotest::AwkwardText& text : qotest::awkwardTexts()) {
        // Names the text in every failure of this round, since the assertions are the same for all
        // of them.
        SCOPED_TRACE(text.what);
        ConnectionEvent hub = hubOne();
        hub.serverName = text.written;
        hub.hostname = text.written;
        post(hub);
        DeviceEvent device = printer();
        device.nickname = text.written;
        device.product = text.written;
        post(device);
        // The COM-port name takes another way into the document than the record fields, so it gets
        // the same text.
        comPort(2, 6, text.written);

        const std::string document = state();
        // A check of its own beside the parse in servers(), because tinyxml2 accepts some
        // documents that a strict XML reader refuses.
        EXPECT_TRUE(qotest::strictlyWellFormed(document)) << document;
        auto byId = servers(document);
        ASSERT_EQ(byId["2"].size(), 2u) << document;
        const ConnectionEvent connection = ClientStateXml::connectionEventFromXml(*byId["2"][0]);
        const DeviceEvent read = ClientStateXml::deviceEventFromXml(*byId["2"][1]);
        // Compared with readBack and not with written, since some characters cannot be carried by
        // XML and the text may come back changed.
        EXPECT_EQ(connection.serverName, text.readBack);
        EXPECT_EQ(connection.hostname, text.readBack);
        EXPECT_EQ(read.nickname, text.readBack);
        EXPECT_EQ(read.product, text.readBack);
        // Read from the attribute itself, as the device record has no field for the COM port.
        EXPECT_EQ(wxString::FromUTF8(byId["2"][1]->Attribute("comPortName")), text.readBack);
        // Shows that an awkward value does not spill over into the attributes next to it.
        EXPECT_EQ(read.vendor, "HP") << "the other fields stay whole";
    }
}

// The readers degrade to zero, false, empty or -1, never fail, and read attributes by name.
TEST_F(ClientStateTest, TheReadersTakeWhatTheyCanOfEachAttribute)
{
    // One row is an element, the condition its records must meet, and a label for the failure
    // message. The condition gets both records because both readers run on every element; a row
    // ignores the one it does not need.
    struct Case {
        const char* element;
        std::function<bool(const ConnectionEvent&, const DeviceEvent&)> holds;
        const char* what;
    };
    // The first row's condition refers to this object, so it has to be declared before the table
    // and outlive it.
    const Identifier zeros{};
    // Integers are cut to the width of their field: 70000 becomes 70000 - 65536 = 4464 in 16 bits,
    // 258 and 259 become 2 and 3 in 8 bits. Base64 is taken in whole groups of three bytes, and a
    // group that would overrun the field is dropped: eighteen bytes for a UUID give five groups,
    // so fifteen bytes are set and the last stays zero. For the four-byte pin, six bytes leave
    // only the first three, 0x030201.
    const Case cases[] = {
        {"<connection/>", [&](auto& c, auto&) { return c.connectedTime == -1 && c.uuid == zeros && !c.secure; },
         "nothing: no time, zero bytes, false"},
        {"<connection secure=\"True\" error=\"1\" remoteAdmin=\"true\"/>",
         [](auto& c, auto&) { return !c.secure && !c.error && c.remoteAdmin; }, "only \"true\" is true"},
        {"<connection connectedTime=\"T\"/>", [](auto& c, auto&) { return c.connectedTime == -1; }, "T alone"},
        {"<connection connectedTime=\"2023-11-14T22:13:20\"/>",
         [](auto& c, auto&) { return c.connectedTime == kConnected; }, "local time"},
        {"<connection connectedTime=\"2023-11-14 22:13:20\"/>", [](auto& c, auto&) { return c.connectedTime == -1; },
         "another form"},
        {"<connection connectedTime=\"2023-11-14T22:13:20Z\"/>",
         [](auto& c, auto&) { return c.connectedTime == -1; }, "text after the time"},
        {"<connection connectedTime=\"2023-02-29T00:00:00\"/>", [](auto& c, auto&) { return c.connectedTime == -1; },
         "no such day"},
        {"<connection connectedTime=\"2038-01-19T03:14:07\"/>", [](auto& c, auto&) { return c.connectedTime == -1; },
         "beyond 2147483646"},
        {"<connection connectedTime=\"2038-01-19T03:14:06\"/>",
         [](auto& c, auto&) { return c.connectedTime == 2147483646; }, "the last time"},
        {"<connection connectedTime=\"1969-12-31T23:59:59\"/>", [](auto& c, auto&) { return c.connectedTime == -1; },
         "before the epoch"},
        {"<connection uuid=\"AAECAwQF BgcI\"/>",
         [](auto& c, auto&) { return c.uuid == Identifier{0, 1, 2, 3, 4, 5}; }, "Base64 stops at a blank"},
        {"<connection uuid=\"AAECAwQFBgcICQoLDA0ODxAR\"/>",
         [](auto& c, auto&) { return c.uuid == Identifier{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}; },
         "a group that does not fit is dropped"},
        {"<connection lumacastPin=\"AQIDBAUG\"/>", [](auto& c, auto&) { return c.lumacastPin == 0x030201; },
         "four bytes at most"},
        {"<connection lumacastPin=\"AQ=A\"/>", [](auto& c, auto&) { return c.lumacastPin == 0; }, "bad padding"},
        {"<connection lumacastPin=\"AQI=AAAA\"/>", [](auto& c, auto&) { return c.lumacastPin == 0x0201; },
         "nothing after padding"},
        {"<connection lumacastPin=\"AQ\"/>", [](auto& c, auto&) { return c.lumacastPin == 0; }, "incomplete group"},
        {"<connection connectionId=\"70000\" serverMajor=\"258\" port=\"-7x\" state=\"abc\"/>",
         [](auto& c, auto&) { return c.connectionId == 4464 && c.serverMajor == 2 && c.port == -7 && c.state == 0; },
         "leading integers cut to width"},
        {"<connection hostname=\"h\" port=\"2\" connectionId=\"9\"/>",
         [](auto& c, auto&) { return c.port == 2 && c.hostname == "h" && c.connectionId == 9; }, "in any order"},
        {"<device address=\"4294967295\" idVendor=\"65536\" state=\"259\" hideClientInfo=\"false\"/>",
         [](auto&, auto& d) { return d.address == 4294967295u && d.idVendor == 0 && d.state == 3; },
         "address in 32 bits"},
        {"<device address=\"4294967296\"/>", [](auto&, auto& d) { return d.address == 0; }, "address beyond 32 bits"},
        {"<device product=\"a&amp;b &#x263A;\" autoUse=\"all\" comPortName=\"COM1\" nickname=\"\"/>",
         [](auto&, auto& d) { return d.product == wxString::FromUTF8("a&b \xe2\x98\xba") && d.nickname.empty(); },
         "entities resolved"},
        {"<device boundConnectionIp=\"CgAACQ==\" boundConnectionIp6=\"/w==\"/>",
         [](auto&, auto& d) { return d.boundConnectionIp == IPv4Bytes{10, 0, 0, 9} && d.boundConnectionIp6[0] == 0xff; },
         "byte fields"},
    };
    // A new document for each row, so nothing of an earlier element can be left over.
    for (const Case& c : cases) {
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(c.element), tinyxml2::XML_SUCCESS) << c.element;
        // Both readers take the root whatever its name is. The one that does not fit finds few or
        // none of its attributes and has to cope with that as well.
        const ConnectionEvent connection = ClientStateXml::connectionEventFromXml(*document.RootElement());
        const DeviceEvent device = ClientStateXml::deviceEventFromXml(*document.RootElement());
        EXPECT_TRUE(c.holds(connection, device)) << c.what << ": " << c.element;
    }
}

// Which auto-use keys hold "1" for device 5 (FT232R, product 24577, vendor 1027) of server
// Hub, and the keyword the document gives.
struct AutoUseRow {
    // The settings to write, as key and value. The values are not all "1", because some rows show
    // which texts do not count as on.
    std::vector<std::pair<const char*, const char*>> keys;
    // The expected autoUse attribute of the device once those settings are in place.
    const char* keyword;
};

TEST_F(ClientStateTest, TheWidestAutoUseSettingThatIsOnNamesTheDevice)
{
    start();
    ConnectionEvent hub = hubTwo();
    // The keys below use this name. The serial stays SER2, so the row with that serial as its key
    // shows that it does not count under the default settings.
    hub.serverName = "Hub";
    hub.state = 3;
    post(hub);
    post(plainDevice(3, 5));
    // The rows fix the order of precedence: all, server, devicePort, device, port. Only "1" turns
    // a setting on, so "true" for all leaves the port key to decide, while "0" for the server does
    // not hold back all. A device key has the product before the vendor: 24577.1027 matches,
    // 1027.24577 does not, and neither does the key of port 6 for a device on port 5.
    const std::vector<AutoUseRow> rows = {
        {{}, "not-set"},
        {{{"/AutoShare/Hub.5", "1"}}, "port"},
        {{{"/AutoShare/Hub.24577.1027", "1"}, {"/AutoShare/Hub.5", "1"}}, "device"},
        {{{"/AutoShare/Hub.24577.1027.5", "1"}, {"/AutoShare/Hub.24577.1027", "1"}}, "devicePort"},
        {{{"/AutoShare/Hub", "1"}, {"/AutoShare/Hub.24577.1027.5", "1"}}, "server"},
        {{{"/AutoShare/All", "1"}, {"/AutoShare/Hub", "0"}}, "all"},
        {{{"/AutoShare/All", "true"}, {"/AutoShare/Hub.5", "1"}}, "port"},
        {{{"/AutoShare/Hub", "yes"}, {"/AutoShare/Hub.1027.24577", "1"}, {"/AutoShare/Hub.6", "1"}}, "not-set"},
        {{{"/AutoShare/SER2", "1"}}, "not-set"},
    };
    for (const AutoUseRow& row : rows) {
        // Clears the keys of the former row; otherwise a wider setting left over from it would
        // decide this one.
        app_->configStore().deleteGroup("/AutoShare", true);
        for (const auto& [key, value] : row.keys) app_->configWriteString(key, value);
        // The hub and its device were posted once, before the loop. Asking again is enough for the
        // changed settings to show.
        auto byId = servers(state());
        ASSERT_EQ(byId["3"].size(), 2u);
        EXPECT_STREQ(byId["3"][1]->Attribute("autoUse"), row.keyword) << ::testing::PrintToString(row.keys);
    }
}

TEST_F(ClientStateTest, TheAutoUseKeysNameTheServerAsTheQualifyFlagsSay)
{
    // With these flags the server part of a key is the serial, followed by "|" and the interface
    // name if there is one: "SER2|eth0" for the first hub and plain "SER4" for the second.
    start("[General]\nQualifyByName=0\nQualifyByInterface=1\n");
    ConnectionEvent withInterface = hubTwo();
    withInterface.serverName = "Twin";
    withInterface.interfaceName = "eth0";
    withInterface.state = 3;
    // A copy, so both hubs share the name Twin and differ only in connection id, serial and
    // interface.
    ConnectionEvent without = withInterface;
    without.connectionId = 4;
    without.serverSerial = "SER4";
    without.interfaceName = "";
    post(withInterface);
    post(without);
    post(plainDevice(3, 5));
    post(plainDevice(4, 5));
    // The first key is meant for one hub and the second for the other. The Twin key belongs to
    // neither under these flags: if names still counted, the first hub's device would say "server"
    // and not "device".
    app_->configWriteString("/AutoShare/SER2|eth0.24577.1027", "1");
    app_->configWriteString("/AutoShare/SER4", "1");
    app_->configWriteString("/AutoShare/Twin", "1");
    auto byId = servers(state());
    EXPECT_STREQ(byId["3"][1]->Attribute("autoUse"), "device") << "serial and interface";
    EXPECT_STREQ(byId["4"][1]->Attribute("autoUse"), "server") << "no \"|\" without an interface name";
}

TEST_F(ClientStateTest, ServersOfTheSameNameShareTheirAutoUseKeys)
{
    start();
    ConnectionEvent first = hubTwo();
    first.serverName = "Twin";
    first.state = 3;
    // Copied after the name is set, so the two hubs differ only in connection id and serial,
    // neither of which is part of a key under the default flags.
    ConnectionEvent second = first;
    second.connectionId = 4;
    second.serverSerial = "SER4";
    post(first);
    post(second);
    post(plainDevice(3, 5));
    post(plainDevice(4, 5));
    post(plainDevice(4, 6));
    // One key for port 5 of a server called Twin. It fits address 5 on both connections but not
    // address 6 on the second, which shows that the address still counts when the server name is
    // shared.
    app_->configWriteString("/AutoShare/Twin.5", "1");
    auto byId = servers(state());
    EXPECT_STREQ(byId["3"][1]->Attribute("autoUse"), "port");
    EXPECT_STREQ(byId["4"][1]->Attribute("autoUse"), "port");
    EXPECT_STREQ(byId["4"][2]->Attribute("autoUse"), "not-set");
}

}  // namespace
