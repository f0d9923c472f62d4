/*
 * Checks a set of shared helper functions, mostly through tables of inputs and expected results.
 * For COM port arrivals, run passes a notification and a FakeDeviceTree to checkComPortAdded and
 * collects what its callback receives. Those tests start from serialAdapterTree, which leads to
 * one posted port, and then alter the tree or the notification. The full name test reads the real
 * account database, so the accounts it covers depend on the machine.
 */
#include "core/SharedHelpers.h"
#include "platform/win32/DeviceTree.h"

#include <gtest/gtest.h>
#include <wx/utils.h>

#include <map>
#include <ostream>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- parseHostPort ----

struct HostPortCase {
    const char* text;
    // Brackets around an IPv6 address stay part of the expected host.
    const char* host;
    // Wider than a port number, because values such as -5 and 70000 are passed on unchanged.
    int32_t port;
};

// The test framework finds this by its name and the type's namespace, and then shows the input
// text in failures instead of raw bytes.
void PrintTo(const HostPortCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseHostPort : public ::testing::TestWithParam<HostPortCase> {};

// Differs from the 8000 used in the tables, so a default cannot be mistaken for a port that was
// read from the text.
constexpr int32_t kDefaultPort = 7575;

TEST_P(ParseHostPort, SplitsHostAndPort)
{
    const HostPortCase& c = GetParam();
    // Both outputs start with values that no row expects, so a path that leaves either one unset
    // fails, also where the right host is empty.
    wxString host = "stale";
    int32_t port = -999;
    parseHostPort(c.text, kDefaultPort, host, port);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
}

// White space around the text is dropped before splitting. An empty host is no error here: ":8000"
// still yields its port.
INSTANTIATE_TEST_SUITE_P(
    Names, ParseHostPort,
    ::testing::Values(HostPortCase{"hub.example:8000", "hub.example", 8000},
                      HostPortCase{"hub.example", "hub.example", kDefaultPort},
                      HostPortCase{"127.0.0.1:8000", "127.0.0.1", 8000},
                      HostPortCase{"  hub.example:8000 \t\r\n", "hub.example", 8000},
                      HostPortCase{"\thub.example\n", "hub.example", kDefaultPort},
                      HostPortCase{":8000", "", 8000}, HostPortCase{"", "", kDefaultPort},
                      HostPortCase{" \t ", "", kDefaultPort}));

// With brackets, the port is what follows "]:"; the colons inside do not count, and a zone such as
// "%eth0" stays in the host. An empty port after "]:" gives the default.
INSTANTIATE_TEST_SUITE_P(
    IPv6, ParseHostPort,
    ::testing::Values(HostPortCase{"::1", "::1", kDefaultPort}, HostPortCase{"fe80::1:2", "fe80::1:2", kDefaultPort},
                      HostPortCase{"[::1]:8000", "[::1]", 8000},
                      HostPortCase{"[fe80::1%eth0]:8000", "[fe80::1%eth0]", 8000},
                      HostPortCase{" [::1] ", "[::1]", kDefaultPort}, HostPortCase{"[::1]:", "[::1]", kDefaultPort},
                      HostPortCase{"[::1]:8000x", "[::1]", 8000},
                      // Two or more ":" without brackets: an address, not host and port.
                      HostPortCase{"a:b:8000", "a:b:8000", kDefaultPort}));

// Nothing or only blanks after the colon gives the default 7575, while other text without a number
// gives 0. 2147483647 is the largest 32-bit value and is kept; one more gives 0. A lone "]" has no
// special meaning, so "]:5" splits at its colon.
INSTANTIATE_TEST_SUITE_P(
    PortText, ParseHostPort,
    ::testing::Values(HostPortCase{"hub:8000abc", "hub", 8000}, HostPortCase{"hub: 8000", "hub", 8000},
                      HostPortCase{"hub:+8000", "hub", 8000},
                      // No range check: callers reject these.
                      HostPortCase{"hub:-5", "hub", -5}, HostPortCase{"hub:70000", "hub", 70000},
                      HostPortCase{"hub:2147483647", "hub", 2147483647},
                      // Junk: no number, or one beyond 32 bits, gives the invalid port 0.
                      HostPortCase{"hub:abc", "hub", 0}, HostPortCase{"hub:-", "hub", 0},
                      HostPortCase{"hub:99999999999", "hub", 0}, HostPortCase{"hub:2147483648", "hub", 0},
                      HostPortCase{"hub:", "hub", kDefaultPort}, HostPortCase{"hub:  ", "hub", kDefaultPort},
                      HostPortCase{"]:5", "]", 5}, HostPortCase{"host]", "host]", kDefaultPort}));

// ---- versionLessThan ----

TEST(VersionLessThan, ComparesFieldsAsNumbers)
{
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"2.4.2", "2.4.3", true},     {"2.4.3", "2.4.2", false},    {"3.10.0", "3.9.7", false},
        {"3.9.7", "3.10.0", true},    {"2.0.0", "10.0.0", true},    {"5.4.0", "5.4.0", false},
        {"1.3.0", "1.2.9", false},    {"1.2.9", "1.3.0", true},     {"1.9.9", "2.0.0", true},
        // x.y counts as x.y.y; a text without "." as x.x.x.
        {"3.9", "3.9.7", false},      {"3.9.7", "3.9", true},       {"3.9", "3.9.9", false},
        {"5", "5.0.0", false},        {"5.0.0", "5", true},         {"5", "5.5.5", false},
        // Each field is the number at its start; none gives 0.
        {"", "1.0.0", true},          {"1.0.0", "", false},         {"", "", false},
        {"1.2.3-beta", "1.2.4", true}, {"1.2.4-beta", "1.2.4", false}, {"x.y.z", "0.0.1", true},
        {" 4.1.0", "4.1.1", true},    {"-1.0.0", "0.0.0", true},    {"1.2.1.9", "1.3.0", true},
        {"1.2.1.9", "1.2.8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        EXPECT_EQ(versionLessThan(c.a, c.b), c.less);
    }
}

// ---- matchHardwareId ----

TEST(MatchHardwareId, FindsTheControllerIdInTheFirstEntryInAnyCase)
{
    struct Case {
        // A std::string, since some rows have zeros inside that a plain C string would end at.
        std::string text;
        // Empty means no match, which differs from a match at position 0.
        std::optional<std::size_t> at;
    };
    // The position counts from the start of the text, so "ROOT\\" puts the id at 5. "twutwusb3hc"
    // needs the search to start again after a partial match. Rows with inner zeros give their
    // length, 25, 30 or 9, because the constructor would otherwise stop at the first zero.
    const Case cases[] = {
        {"ROOT\\TWUSB3HC", 5},
        {"root\\twusb3hc", 5},
        {"Root\\TwUsb3Hc", 5},
        {"twusb3hc", 0},
        {"xxtwusb3hcxx", 2},
        {"twutwusb3hc", 3},
        {std::string("ROOT\\TWUSB3HC\0USB\\OTHER\0\0", 25), 5},
        {"", std::nullopt},
        {"twusb3h", std::nullopt},
        {"ROOT\\TWUSB2HC", std::nullopt},
        {"USB\\VID_0403&PID_6001", std::nullopt},
        // The first entry's zero ends the search.
        {std::string("USB\\ROOT_HUB30\0ROOT\\TWUSB3HC\0\0", 30), std::nullopt},
        {std::string("TWUSB3\0HC", 9), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(matchHardwareId(c.text), c.at);
    }
}

// ---- getUserFullName ----

TEST(GetUserFullName, IsFullNameThenLoginInParentheses)
{
    // The entry lives in storage that later account lookups may overwrite, so the expected text is
    // copied out of it before getUserFullName is called.
    const passwd* self = getpwuid(getuid());
    ASSERT_NE(self, nullptr);
    const std::string gecos = self->pw_gecos ? self->pw_gecos : "";
    // Only the text before the first comma is the name: "Full Name,Room 1" gives "Full Name
    // (login)". Without a comma, find returns npos and substr takes the whole text.
    const std::string expected = gecos.substr(0, gecos.find(',')) + " (" + self->pw_name + ")";
    EXPECT_EQ(getUserFullName(), wxString::FromUTF8(expected));

    // Accounts of this machine with an empty full name, and with further comment fields.
    bool sawEmpty = false;
    // The flags limit the loop to one account of each kind. They are not asserted afterwards,
    // because a machine may have no such account.
    bool sawFields = false;
    // Rewinds the account list, so the loop sees it from the first entry; endpwent closes it
    // again.
    setpwent();
    for (const passwd* entry; (entry = getpwent()) != nullptr;) {
        const std::string comment = entry->pw_gecos ? entry->pw_gecos : "";
        if (comment.empty() && !sawEmpty) {
            sawEmpty = true;
            // An empty full name is a valid result and is not replaced: the text then starts with
            // the space before the parenthesis.
            EXPECT_EQ(getUserFullName(entry->pw_name), wxString::Format(" (%s)", entry->pw_name));
        } else if (comment.find(',') != std::string::npos && !sawFields) {
            sawFields = true;
            EXPECT_EQ(getUserFullName(entry->pw_name),
                      wxString::FromUTF8(comment.substr(0, comment.find(',')) + " (" + entry->pw_name + ")"));
        }
    }
    endpwent();

    // An account the database does not know: the framework's user name stands in.
    EXPECT_EQ(getUserFullName("no-such-account-here"), wxGetUserName() + " (no-such-account-here)");
}

// ---- checkComPortAdded ----

struct FakeNode {
    // The text by which locateNode finds the node, so changing it makes the device look absent.
    std::string instanceId;
    std::optional<std::string> portName;  // the hardware key's "PortName"
    // The full 32-bit value; only its low half is expected in the posted address.
    std::optional<uint32_t> address;
    // Empty means that the ids cannot be read, which is not the same as a readable list without
    // entries.
    std::optional<std::vector<std::string>> hardwareIds;
    // Empty at the root, where the walk up the tree ends.
    std::optional<platform::DeviceTree::Node> parent;
};

// Stands in for the system's device tree. Tests edit its two maps directly, and a question about
// an unknown name or node is answered with an empty result, as for a failed lookup.
class FakeDeviceTree : public platform::DeviceTree {
public:
    std::map<std::string, std::string> interfaces;  // symbolic name -> instance id
    std::map<Node, FakeNode> nodes;

    std::optional<std::string> interfaceInstanceId(const std::string& interfaceName) override
    {
        auto it = interfaces.find(interfaceName);
        return it == interfaces.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<Node> locateNode(const std::string& instanceId) override
    {
        // Searches by value, because nodes are keyed by number; if two nodes had the same instance
        // id, the lower number would win.
        for (const auto& [node, data] : nodes)
            if (data.instanceId == instanceId) return node;
        return std::nullopt;
    }
    std::optional<std::string> hardwareKeyValue(Node node, const std::string& valueName) override
    {
        // The count check has to come before nodes[node], which would otherwise add an empty node
        // for an unknown number. The methods below do the same.
        if (valueName != "PortName" || !nodes.count(node)) return std::nullopt;
        return nodes[node].portName;
    }
    std::optional<uint32_t> busAddress(Node node) override
    {
        return nodes.count(node) ? nodes[node].address : std::nullopt;
    }
    std::optional<std::vector<std::string>> hardwareIds(Node node) override
    {
        return nodes.count(node) ? nodes[node].hardwareIds : std::nullopt;
    }
    std::optional<Node> parent(Node node) override { return nodes.count(node) ? nodes[node].parent : std::nullopt; }
};

// The order matters: only the first id of a node is compared with the controller's id.
const std::vector<std::string> kUsb3Controller = {"ROOT\\TWUSB3HC", "ROOT\\OTHER"};
const std::vector<std::string> kUsb2Controller = {"ROOT\\TWHCD"};
// Contains no controller id, so the walk has to go on past the hub to the node above it.
const std::vector<std::string> kHub = {"USB\\ROOT_HUB30&VID0000", "USB\\ROOT_HUB30"};
constexpr char kInterface[] = "\\\\?\\USB#VID_0403&PID_6001#A1B2#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

// A serial adapter (node 4) on a hub (3) below a host controller (2) under the root (1).
FakeDeviceTree serialAdapterTree(const std::vector<std::string>& controllerIds)
{
    FakeDeviceTree tree;
    // Leads from the notification's interface name to node 4: the instance id stored here must
    // equal that node's text exactly.
    tree.interfaces[kInterface] = "FTDIBUS\\VID_0403+PID_6001+A1B2\\0000";
    // The root has a readable but empty id list, so the search also has to cope with a node that
    // has no first id.
    tree.nodes[1] = {"HTREE\\ROOT\\0", std::nullopt, std::nullopt, std::vector<std::string>{}, std::nullopt};
    tree.nodes[2] = {"ROOT\\USB\\0000", std::nullopt, 0, controllerIds, 1};
    tree.nodes[3] = {"USB\\ROOT_HUB30\\1", std::nullopt, 0, kHub, 2};
    // The adapter has no readable ids of its own, so a match can only come from a node above it.
    tree.nodes[4] = {"FTDIBUS\\VID_0403+PID_6001+A1B2\\0000", std::string("COM7"), 0x00120003, std::nullopt, 3};
    return tree;
}

// What the callback received; the address is already cut to 16 bits at this point.
struct Posted {
    wxString portName;
    uint16_t address;
};

// The callback fills a local vector that is returned at once, so only ports posted before
// checkComPortAdded returns are counted. The tree may be null.
std::vector<Posted> run(const platform::DeviceNotification& header, platform::DeviceTree* tree)
{
    std::vector<Posted> posted;
    checkComPortAdded(header, tree, [&](const wxString& name, uint16_t address) { posted.push_back({name, address}); });
    return posted;
}

// Shared by the tests and constant; a test that needs another notification changes a copy.
const platform::DeviceNotification kArrival{platform::DeviceNotificationType::DeviceInterface, kInterface};

TEST(CheckComPortAdded, PostsAComPortBelowTheUSB3Controller)
{
    FakeDeviceTree tree = serialAdapterTree(kUsb3Controller);
    const std::vector<Posted> posted = run(kArrival, &tree);
    // Stops the test if nothing was posted, since posted[0] is read next.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].portName, "COM7");
    EXPECT_EQ(posted[0].address, 0x0003);  // the low 16 bits

    // The controller's id in lower case, and a port name stored with a zero in it.
    tree.nodes[2].hardwareIds = std::vector<std::string>{"root\\twusb3hc"};
    // The length 10 covers "COM12", the zero and "junk". The posted name is expected to end at the
    // zero.
    tree.nodes[4].portName = std::string("COM12\0junk", 10);
    const std::vector<Posted> again = run(kArrival, &tree);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].portName, "COM12");
}

TEST(CheckComPortAdded, WalksPastAncestorsWhoseIdsCannotBeRead)
{
    FakeDeviceTree tree = serialAdapterTree(kUsb3Controller);
    // The hub's ids are now unreadable. The walk from 4 to 3 must still go on to 2, where the
    // controller matches.
    tree.nodes[3].hardwareIds.reset();
    EXPECT_EQ(run(kArrival, &tree).size(), 1u);
}

TEST(CheckComPortAdded, StopsAtTheFirstMatchingAncestor)
{
    FakeDeviceTree tree = serialAdapterTree(kUsb3Controller);
    // Now both the hub and the controller match, and the port must still be posted once, not once
    // for each match.
    tree.nodes[3].hardwareIds = kUsb3Controller;
    EXPECT_EQ(run(kArrival, &tree).size(), 1u);
}

TEST(CheckComPortAdded, PostsNothingOtherwise)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; each changes the
        // tree and notification it is given.
        void (*change)(FakeDeviceTree&, platform::DeviceNotification&);
    };
    const Case cases[] = {
        {"not a device interface",
         [](FakeDeviceTree&, platform::DeviceNotification& h) { h.type = platform::DeviceNotificationType::Port; }},
        {"unknown interface", [](FakeDeviceTree&, platform::DeviceNotification& h) { h.interfaceName = "other"; }},
        {"device not present", [](FakeDeviceTree& t, platform::DeviceNotification&) { t.nodes[4].instanceId = "x"; }},
        {"no port name (not a COM port)",
         [](FakeDeviceTree& t, platform::DeviceNotification&) { t.nodes[4].portName.reset(); }},
        {"no bus address", [](FakeDeviceTree& t, platform::DeviceNotification&) { t.nodes[4].address.reset(); }},
        {"below the USB 2 controller",
         [](FakeDeviceTree& t, platform::DeviceNotification&) { t.nodes[2].hardwareIds = kUsb2Controller; }},
        {"controller id not the first entry",
         [](FakeDeviceTree& t, platform::DeviceNotification&) {
             // The right id is present but second, so a search through the whole list would
             // wrongly post the port.
             t.nodes[2].hardwareIds = std::vector<std::string>{"ROOT\\USB3", "ROOT\\TWUSB3HC"};
         }},
        {"only the device itself matches",
         [](FakeDeviceTree& t, platform::DeviceNotification&) {
             t.nodes[2].hardwareIds = kUsb2Controller;
             // Gives the adapter itself the controller's id. The search starts at its parent, so
             // this must not count.
             t.nodes[4].hardwareIds = kUsb3Controller;
         }},
        {"a tree with a loop",
         [](FakeDeviceTree& t, platform::DeviceNotification&) {
             t.nodes[2].hardwareIds = kUsb2Controller;
             // Closes the loop 3, 2, 1, 3 with no matching node in it. A walk that relied on
             // reaching a node without a parent would never return.
             t.nodes[1].parent = 3;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so one row's change cannot be the reason that a later row posts
        // nothing.
        FakeDeviceTree tree = serialAdapterTree(kUsb3Controller);
        platform::DeviceNotification header = kArrival;
        c.change(tree, header);
        EXPECT_TRUE(run(header, &tree).empty());
    }
    EXPECT_TRUE(run(kArrival, nullptr).empty()) << "no device tree";
}

}  // namespace

namespace {

TEST(IsRelayShortAddress, TakesOnlyTheShortFormOfARelayAddress)
{
    // The length counts the whole text including the "-": 10 + 1 + 10 gives 21, the shortest form
    // accepted, and 29 is the longest. The last four rows are 21 or 22 characters long, so they
    // fail for their characters and not for their length.
    const std::pair<const char*, bool> cases[] = {
        {"abcdefghij-klmnopqrst", true},            // 21 characters
        {"abcdefghij-klmnopqrstuvwxyz12", true},    // 29
        {"abcdefghij-klmnopqrs", false},            // 20
        {"abcdefghij-klmnopqrstuvwxyz123", false},  // 30
        {"abcdefghijklmnopqrstu", false},           // no '-'
        {"abcdefghij-klmno-qrstu", false},          // two
        {"abcdefghij-klmnopqrs:9", false},          // a port
        {"abcdefghij-klmnopqr.st", false},          // a name
    };
    for (const auto& [text, relay] : cases) EXPECT_EQ(isRelayShortAddress(text), relay) << text;
}

}  // namespace
