// The pipe's command language end to end: a service (`qocl32 -n`) with testhub as its
// manual hub, asked with `qocl32 -t` as a user would.

#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qotest::BackgroundProcess;
using qotest::ProcessResult;

// Drives a background qocl32 service through one-shot "qocl32 -t" calls and compares the printed
// replies and exit codes with the expected ones. A testhub process plays the server, and its port
// is written into the service's config, so the hub has to run before the service starts. Much of
// the service's work happens after a command has been answered, so the tests poll replies, logs or
// hub message counts until a deadline instead of looking once. Tests with the usual setup share a
// fixture; those that need other devices or settings build their own hub and service.
struct Reply {
    std::string text;
    int exitCode;
};

// One request with the one-shot command: its printed reply (without the line end) and exit code.
Reply control(const std::string& command)
{
    ProcessResult r = qotest::runProcess(qotest::binPath("qocl32"), {"-t", command});
    std::string out = r.out;
    // Just one line end is removed, so a reply that itself ends in one keeps it: MANUAL HUB LIST
    // is compared with "myhub:7575\n", not "myhub:7575".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {out, r.exitCode};
}

// Owns one background service with its own scratch directory, config and log. The "-t" calls name
// no particular instance, so a test keeps one Service alive at a time.
class Service {
public:
    explicit Service(const std::string& config)
    {
        dir_ = qotest::newScratchDir("service");
        qotest::writeFile(dir_ + "/qocl.ini", config);
        process_ = std::make_unique<BackgroundProcess>(
            qotest::binPath("qocl32"),
            std::vector<std::string>{"-n", "-e", "-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"});
        // A started process may not answer yet, so the constructor polls until a request gets
        // through. The outcome is stored because ASSERT macros cannot be used in a constructor;
        // tests check ready() before they go on.
        ready_ = qotest::waitUntil([] { return control("IS SERVICE").text == "TRUE"; }, 10s);
    }
    ~Service()
    {
        // The exit request must come before the wait, since nothing else here tells the service to
        // stop.
        control("EXIT");
        process_->wait(5s);
    }
    bool ready() const { return ready_; }
    std::string log() const { return qotest::readFile(dir_ + "/q.log"); }

private:
    std::string dir_;
    std::unique_ptr<BackgroundProcess> process_;
    bool ready_ = false;
};

// Gives each test a fresh hub with one device and a service connected to it, so settings written
// by one test do not reach the next.
class PipeCommandsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These values come back in the tests' expectations: hostname h1 and address 5 form the
        // device address "h1.5", and S1 is the serial that the reverse-client commands take.
        hub_ = std::make_unique<qotest::TestHubProcess>(
            std::vector<std::string>{"--name", "TestHub", "--serial", "S1", "--hostname", "h1", "--device",
                                     "addr=5,vid=0x0403,pid=0x6001,vendor=Acme,product=Widget"});
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs;
        // service_ is then null, and resetting a null unique_ptr does nothing.
        ASSERT_GT(hub_->port(), 0);
        service_ = std::make_unique<Service>("[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub_->port()) + "\n");
        ASSERT_TRUE(service_->ready()) << service_->log();
        // Logged in once the server is listed.
        connected_ =
            qotest::waitUntil([] { return control("LIST").text.find("TestHub (h1:") != std::string::npos; }, 15s);
    }
    void TearDown() override
    {
        // The service goes first, so it shuts down while its hub is still running.
        service_.reset();
        hub_.reset();
    }

    std::unique_ptr<qotest::TestHubProcess> hub_;
    std::unique_ptr<Service> service_;
    bool connected_ = false;
};

// One request with the exact text and exit code expected for it.
struct Row {
    const char* request;
    const char* reply;
    int exitCode;
};

// The steps share one service and build on each other: values written by earlier requests are read
// by later ones, so the order matters.
TEST_F(PipeCommandsE2E, EveryCommandRepliesAsTheLanguageSays)
{
    ASSERT_TRUE(connected_) << control("LIST").text << "\n" << service_->log();
    // Exit codes follow the reply: 2 for an ERROR text, 1 for FAILED, 0 for the rest, even when
    // the reply is empty. A written string keeps its commas ("a,b,c"), while the integer write
    // takes -17 and ignores the ",1" after it. The read of /General/B passes 1 as default, so
    // FALSE can only come from the stored value. 8589934597 is 2 * 4294967296 + 5, that is address
    // 5 on connection 2: well formed, hence FAILED and not "Invalid address".
    const Row rows[] = {
        {"VERSION", "5.4.9", 0},
        {"IS SERVICE", "TRUE", 0},
        {"USE,x.y", "ERROR: Invalid address", 2},
        {"USE", "ERROR: Invalid address", 2},
        {"USE,-1", "ERROR: Invalid address", 2},
        {"STOP USING,x.y", "ERROR: invalid address", 2},
        {"DEVICE INFO,x.y", "ERROR: invalid address", 2},
        {"DEVICE INFO,h1.99", "", 0},
        {"DEVICE RENAME,nohub.5,n", "ERROR: Invalid address", 2},
        {"AUTO USE PORT,12abc", "ERROR: Invalid address", 2},
        {"CUSTOM EVENT,.5,x", "ERROR: Invalid address", 2},
        {"SERVER INFO,testhub", "", 0},
        {"ADD REVERSE,,10.0.0.5", "ERROR: Specify <server serial>,<client[:port]>", 2},
        {"REMOVE REVERSE,S1,", "ERROR: Specify <server serial>,<client[:port]>", 2},
        {"CONFIG_WRITE_STRING,/General/Foo,a,b,c", "OK", 0},
        {"CONFIG_READ_STRING,/General/Foo", "a,b,c", 0},
        {"CONFIG_READ_STRING,/General/Missing,x,y", "x,y", 0},
        {"CONFIG_WRITE_BOOL,/General/B,true", "OK", 0},
        {"CONFIG_READ_BOOL,/General/B,1", "FALSE", 0},
        {"CONFIG_WRITE_INT,/General/I,-17,1", "OK", 0},
        {"CONFIG_READ_INT,/General/I,0", "-17", 0},
        {"CONFIG_READ_LONG,/General/None,42", "42", 0},
        {"CONFIG_READ_INT,/General/None,abc", "0", 0},
        {"AUTO USE CLEAR ALL", "OK", 0},
        {"STOP USING ALL LOCAL", "OK", 0},
        {"CLEAR LOG", "OK", 0},
        {"SHOW", "OK", 0},
        {"ADD REVERSE,S1,10.0.0.5", "OK", 0},
        {"LIST REVERSE,NO-SUCH-SERIAL", "FAILED", 1},
        {"USE,8589934597", "FAILED", 1},
        {"EVT,<QualifiedAddressPayload", "ERROR:XML load failed", 2},
        {"EVT,<QualifiedAddressPayload eventId=\"3\" address=\"5\" connectionId=\"1\"/>", "ERROR: Event not accepted",
         2},
        {"EVT,<QualifiedAddressPayload eventId=\"82\" address=\"5\" connectionId=\"1\"/>",
         "ERROR: Event not accepted", 2},
        {"FOO BAR", "ERROR: Unknown IPC request \"FOO BAR\"", 2},
    };
    // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the request is
    // printed to tell which row failed.
    for (const Row& row : rows) {
        Reply r = control(row.request);
        EXPECT_EQ(r.text, row.reply) << row.request;
        EXPECT_EQ(r.exitCode, row.exitCode) << row.request;
    }
    // The manual hub list, changed asynchronously by the connections' side.
    EXPECT_EQ(control("MANUAL HUB ADD,   myhub:7575  ").text, "OK");
    // The blanks around the address are gone in the list, and the new entry follows the configured
    // one.
    EXPECT_TRUE(qotest::waitUntil(
        [&] {
            return control("MANUAL HUB LIST").text == "127.0.0.1:" + std::to_string(hub_->port()) + "\nmyhub:7575\n";
        },
        5s))
        << control("MANUAL HUB LIST").text;
    // Removal is polled in the same way: OK answers the request, and the list may change a moment
    // later.
    EXPECT_EQ(control("MANUAL HUB REMOVE,myhub:7575").text, "OK");
    EXPECT_TRUE(qotest::waitUntil(
        [&] { return control("MANUAL HUB LIST").text == "127.0.0.1:" + std::to_string(hub_->port()) + "\n"; }, 5s))
        << control("MANUAL HUB LIST").text;
    // The same through the events a front end forwards.
    EXPECT_EQ(control("EVT,<HostPortPayload eventId=\"21\" host=\"127.0.0.1\" port=\"7580\"/>").text, "OK");
    // Event 21 adds the entry and event 22 below removes it. The second one has its attributes in
    // another order, so they must be found by name and not by position.
    EXPECT_TRUE(qotest::waitUntil(
        [&] { return control("MANUAL HUB LIST").text.find("127.0.0.1:7580\n") != std::string::npos; }, 5s))
        << control("MANUAL HUB LIST").text;
    EXPECT_EQ(control("EVT,<HostPortPayload port=\"7580\" eventId=\"22\" host=\"127.0.0.1\"/>").text, "OK");
    EXPECT_TRUE(qotest::waitUntil(
        [&] { return control("MANUAL HUB LIST").text == "127.0.0.1:" + std::to_string(hub_->port()) + "\n"; }, 5s))
        << control("MANUAL HUB LIST").text;

    // A toggle and its "ON" form, as the switch reads back and the help names the next action.
    EXPECT_EQ(control("REVERSE ON").text, "OK");
    // The default passed is 0, so TRUE must come from the stored setting. The later reads pass 1
    // for the same reason when they expect FALSE.
    EXPECT_TRUE(
        qotest::waitUntil([] { return control("CONFIG_READ_BOOL,/General/ReverseLookup,0").text == "TRUE"; }, 5s));
    // With the lookup on, the help offers the command that turns it off.
    EXPECT_NE(control("HELP").text.find("Turn reverse lookup off:\n"), std::string::npos);
    EXPECT_EQ(control("REVERSE ON").text, "OK");
    // The bare form flips the switch. Had the second "REVERSE ON" acted as a toggle, the lookup
    // would be off by now and this request would turn it on again.
    EXPECT_EQ(control("REVERSE").text, "OK");
    EXPECT_TRUE(
        qotest::waitUntil([] { return control("CONFIG_READ_BOOL,/General/ReverseLookup,1").text == "FALSE"; }, 5s))
        << "the second ON changed nothing, the toggle turned it off";
    // The lookup is already off, so OFF must leave it so, and the value can be read without
    // polling.
    EXPECT_EQ(control("REVERSE OFF").text, "OK");
    EXPECT_EQ(control("CONFIG_READ_BOOL,/General/ReverseLookup,1").text, "FALSE");
}

TEST_F(PipeCommandsE2E, TheReportsShowTheServerAsItLoggedIn)
{
    ASSERT_TRUE(connected_) << service_->log();
    const std::string program = qotest::binPath("qocl32");
    const std::string help = control("HELP").text;
    // rfind with start position 0 matches only at the beginning of the text, so a result of 0
    // means the reply starts with this header.
    EXPECT_EQ(
        help.rfind("\nVelantra (v5.4.9) API commands (<> = required, [] = optional, | = OR):\n\nList devices:\n", 0),
        0u)
        << help;
    EXPECT_NE(help.find("Turn auto-find on:\n    \"AUTOFIND\"\n"), std::string::npos) << "-e turned it off";
    // The examples in the help carry the path the program was started with, so the expected text
    // is built from binPath.
    EXPECT_NE(help.find("Help:\n    \"HELP\"\n\nE.g: To get a list of devices, " + program +
                        " -t \"LIST\"\nE.g: Use a device, " + program + " -t \"USE,MyHub.114\""),
              std::string::npos)
        << help;

    const std::string list = control("LIST").text;
    // Another prefix check: the hub's line must follow the header directly, as name, then hostname
    // and port in brackets. The blank before the line end belongs to the format.
    EXPECT_EQ(
        list.rfind("Velantra IPC, below are the available devices:\n(Value in brackets = address, * = Auto-Use)\n\n"
                   "TestHub (h1:" +
                       std::to_string(hub_->port()) + ") \n",
                   0),
        0u)
        << list;
    EXPECT_NE(list.find("\nAuto-Find currently off\nAuto-Use All currently off\nReverse Lookup currently off\n"
                        "Reverse SSL Lookup currently off\nVelantra is running as a service"),
              std::string::npos)
        << list;

    const std::string info = control("SERVER INFO,  TestHub ").text;
    // A pattern is used because the connected time and the connection ID differ from run to run;
    // the rest is fixed, with the dots escaped to match literally. The blanks around the name in
    // the request are ignored, but its case counts: "testhub" gets an empty reply in the command
    // table.
    EXPECT_TRUE(std::regex_match(info, std::regex("NAME: TestHub\nVERSION: 5\\.1\\.0\nSTATE: Logged in\n"
                                                  "ADDRESS: 127\\.0\\.0\\.1 \\(127\\.0\\.0\\.1\\)\nPORT: " +
                                                  std::to_string(hub_->port()) +
                                                  "\nCONNECTED FOR: [0-9]+ sec\nCONNECTION ID: [0-9]+\n"
                                                  "INTERFACE: lo\nSERIAL NUMBER: S1\n")))
        << info;
}

// The server's device announcements become the core's device records, shown by the reports;
// the reverse-client requests reach the server and its answer comes back.
TEST_F(PipeCommandsE2E, TheReportsShowTheServersDevicesAndItsReverseClients)
{
    ASSERT_TRUE(connected_) << service_->log();
    EXPECT_EQ(control("ADD REVERSE,S1,10.0.0.5").text, "OK");
    // Being connected only means that the server is listed; its device can appear later, so it is
    // awaited before the reports are compared.
    ASSERT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("--> Widget (h1.5)") != std::string::npos; }, 5s))
        << control("LIST").text;
    EXPECT_NE(control("LIST").text.find("   --> Widget (h1.5) \n"), std::string::npos);
    // The IDs are shown in hexadecimal, as they were given to the hub. The serial TH0001 was not
    // passed on the command line; it comes from testhub itself.
    EXPECT_EQ(control("DEVICE INFO,h1.5").text,
              "ADDRESS: h1.5\nVENDOR: Acme\nVENDOR ID: 0x0403\nPRODUCT: Widget\nPRODUCT ID: 0x6001\n"
              "SERIAL: TH0001\nIN USE BY: NO ONE\n");
    // The server keeps the reverse client it was told of.
    EXPECT_EQ(control("LIST REVERSE,S1").text, "10.0.0.5:17600");
}

// A hook is a command line for the system's command processor: its redirection writes the file.
TEST(EventHooksE2E, AHookRunsThroughTheCommandProcessorOfTheService)
{
    qotest::TestHubProcess hub({"--name", "TestHub", "--serial", "S1", "--hostname", "h1", "--device",
                                "addr=5,vid=0x0403,pid=0x6001,vendor=Acme,product=Widget"});
    ASSERT_GT(hub.port(), 0);
    const std::string out = qotest::newScratchDir("hooks") + "/out.txt";
    // The key joins the event name with the vendor and product IDs of the hub's device, 0403 and
    // 6001. The hook appends with >>, so a second run would leave two lines and fail the
    // comparison with "B1\n".
    Service service("[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub.port()) +
                    "\n[Events]\nonClientBeforeBind.0403.6001=echo B1 >> '" + out + "'\n");
    ASSERT_TRUE(service.ready()) << service.log();
    ASSERT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("--> Widget (h1.5)") != std::string::npos; }, 15s))
        << control("LIST").text << service.log();
    // The reply is not checked: this test looks at the hook's file and log entry, not at the
    // outcome of the use.
    control("USE,h1.5");
    EXPECT_TRUE(qotest::waitUntil([&] { return qotest::fileExists(out); }, 15s)) << service.log();
    // The existence check keeps a missing file from being read; the comparison then fails against
    // an empty text.
    EXPECT_EQ(qotest::fileExists(out) ? qotest::readFile(out) : "", "B1\n");
    EXPECT_NE(service.log().find("Executed /Events/onClientBeforeBind.0403.6001 \"echo B1 >> '" + out +
                                 "'\" returned 0"),
              std::string::npos)
        << service.log();
}

// The client-state document of the service: the hub's connection and its device as elements
// with their attributes in order, the connection's peer address last.
TEST_F(PipeCommandsE2E, TheClientStateDocumentDescribesTheHubAndItsDevice)
{
    ASSERT_TRUE(connected_) << service_->log();
    ASSERT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("--> Widget (h1.5)") != std::string::npos; }, 5s))
        << control("LIST").text;
    const Reply reply = control("GET CLIENT STATE");
    EXPECT_EQ(reply.exitCode, 0);
    // Base64 of 16 bytes: five groups of three bytes give 20 characters, and the last byte gives
    // two more and "==", so 22 characters come before the padding. In the same way, the six
    // characters and "==" of lumacastPin stand for 4 bytes.
    const std::string b64_16 = "[A-Za-z0-9+/]{22}==";
    const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}";
    // The connectionId is the first capture group, and the device pattern refers back to it. A
    // group added before it would shift that number.
    const std::string connection =
        "        <connection connectionId=\"([0-9]+)\" secure=\"false\" serverMajor=\"5\" serverMinor=\"1\" "
        "serverRevision=\"0\" remoteAdmin=\"(true|false)\" serverName=\"TestHub\" interfaceName=\"lo\" "
        "hostname=\"h1\" serverSerial=\"S1\" state=\"3\" connectedTime=\"" +
        time + "\" host=\"127\\.0\\.0\\.1\" port=\"" + std::to_string(hub_->port()) +
        "\" error=\"false\" uuid=\"" + b64_16 + "\" transportId=\"" + b64_16 +
        "\" lumacastEnabled=\"(true|false)\" lumacastAvailable=\"(true|false)\" lumacastId=\"" + b64_16 +
        "\" lumacastPin=\"[A-Za-z0-9+/]{6}==\" lumacastAuthorized=\"[0-9]+\" ip=\"127\\.0\\.0\\.1\"/>\n";
    // The back-reference \1 requires the device to carry the connectionId of the connection above
    // it. Here the IDs are decimal: 0x0403 is 1027 and 0x6001 is 24577.
    const std::string device =
        "        <device vendor=\"Acme\" product=\"Widget\" idVendor=\"1027\" idProduct=\"24577\" address=\"5\" "
        "connectionId=\"\\1\" state=\"1\" serverSerial=\"S1\" serverName=\"TestHub\" serverInterfaceName=\"lo\" "
        "deviceSerial=\"TH0001\" connectionUUID=\"" +
        b64_16 + "\" boundConnectionUUID=\"" + b64_16 + "\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"" +
        b64_16 +
        "\" boundClientHostname=\"\" nickname=\"\" clientId=\"\" numConfigurations=\"[0-9]+\" "
        "numInterfacesInFirstConfiguration=\"[0-9]+\" firstInterfaceClass=\"[0-9]+\" firstInterfaceSubClass=\"[0-9]+\" "
        "firstInterfaceProtocol=\"[0-9]+\" hideClientInfo=\"false\" autoUse=\"not-set\"/>\n";
    // regex_match must cover the whole reply, so an extra element or attribute fails the test. The
    // last line end is optional.
    EXPECT_TRUE(std::regex_match(reply.text, std::regex("<state>\n    <server>\n" + connection + device +
                                                        "    </server>\n</state>\n?")))
        << reply.text;
}

// As a script drives the service: from a job scheduler's C locale as well as from a UTF-8
// terminal, with bytes that are no UTF-8, and reading the state document with any XML reader.
TEST(PipeCommandsScriptE2E, AScriptsCommandsArriveAsTheyWereWrittenAndTheStateIsWellFormed)
{
    // The ampersand has to be escaped in XML, and the two control characters in the nickname are
    // not allowed in an XML 1.0 document at all.
    qotest::TestHubProcess hub({"--name", "TestHub", "--serial", "S1", "--hostname", "h1", "--device",
                                "addr=5,vid=0x0403,pid=0x6001,vendor=Acme & Co,product=Widget,nickname=Ni\001ck\033"});
    ASSERT_GT(hub.port(), 0);
    Service service("[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub.port()) + "\n");
    ASSERT_TRUE(service.ready()) << service.log();

    std::string errors;
    // Works like control(), but sets LC_ALL for the one-shot process and keeps its error output.
    // Each call overwrites errors, so a check of it has to come before the next call.
    auto controlIn = [&errors](const char* locale, const std::string& command) {
        qotest::ProcessOptions options;
        options.env["LC_ALL"] = locale;
        ProcessResult r = qotest::runProcess(qotest::binPath("qocl32"), {"-t", command}, options);
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        errors = r.err;
        return Reply{r.out, r.exitCode};
    };
    // The text holds a two-byte and a three-byte UTF-8 character, so a conversion through the
    // plain C locale would damage it.
    const std::string text = "Caf\xc3\xa9 \xe2\x98\xba";
    for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        // Only "C.UTF-8" has a dot as its second character; for "C" that position is the
        // terminating null. The keys end in C, POSIX and U, so a value left by one round cannot
        // satisfy the next, and no dot or dash gets into a key.
        const std::string key = std::string("/General/Script") + (locale[1] == '.' ? "U" : locale);
        EXPECT_EQ(controlIn(locale, "CONFIG_WRITE_STRING," + key + "," + text).text, "OK");
        EXPECT_EQ(controlIn(locale, "CONFIG_READ_STRING," + key).text, text);
        // The byte e9 is an accented e in Latin-1, but in UTF-8 it starts a sequence that never
        // continues. The reply quotes the request with U+FFFD in its place, so the answer itself
        // is valid UTF-8.
        const Reply latin1 = controlIn(locale, "CONFIG_WRITE_STRING," + key + ",Caf\xe9");
        EXPECT_EQ(latin1.text,
                  "ERROR: Request is not valid UTF-8: \"CONFIG_WRITE_STRING," + key + ",Caf\xef\xbf\xbd\"");
        EXPECT_EQ(latin1.exitCode, 2);
        EXPECT_EQ(errors, "") << "the refusal is the only answer";
        EXPECT_EQ(controlIn(locale, "CONFIG_READ_STRING," + key).text, text) << "the refused request changed nothing";
    }

    // LIST shows a blank for each control character: "Ni", blank, "ck", blank, and then the usual
    // blank before the bracket, which makes two in a row.
    ASSERT_TRUE(qotest::waitUntil(
        [] { return control("LIST").text.find("--> Ni ck  (h1.5)") != std::string::npos; }, 15s))
        << control("LIST").text << service.log();
    const std::string state = control("GET CLIENT STATE").text;
    EXPECT_NE(state.find("vendor=\"Acme &amp; Co\""), std::string::npos) << state;
    const std::string replaced = "\xef\xbf\xbd";  // U+FFFD
    // The state document puts U+FFFD where LIST has blanks, so the two outputs need separate
    // expectations.
    EXPECT_NE(state.find("nickname=\"Ni" + replaced + "ck" + replaced + "\""), std::string::npos) << state;
    // Without the cast, a signed char would make the bytes of U+FFFD negative, and they would be
    // counted as control characters.
    EXPECT_EQ(std::count_if(state.begin(), state.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; }),
              0)
        << "control characters in the document";
}

// A device behind a password, used in the service, where no window can ask for it.
TEST(PipeCommandsPasswordE2E, TheServiceTellsHowToGiveTheDevicesPasswordAndTakesIt)
{
    qotest::TestHubProcess hub({"--name", "TestHub", "--serial", "S1", "--hostname", "h1", "--device",
                                "addr=5,vid=0x0403,pid=0x6001,vendor=Acme,product=Locked,password=s3cret"});
    ASSERT_GT(hub.port(), 0);
    Service service("[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub.port()) + "\n");
    ASSERT_TRUE(service.ready()) << service.log();
    ASSERT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("Locked") != std::string::npos; }, 15s));

    const Reply refused = control("USE,h1.5");
    // The first group is the connection ID, the second the number the user is told to pass to USE;
    // the test relates the two and then uses the second as the address.
    const std::regex told("FAILED: The device at address 5 on connection ([0-9]+) needs a password\\. Give it with "
                          "USE,([0-9]+),<password> over the pipe .*");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(refused.text, match, told)) << refused.text;
    // The connection ID fills the upper 32 bits and the device address the lower ones: connection
    // 1 with address 5 gives 4294967296 + 5 = 4294967301.
    const uint64_t qualified = (std::stoull(match[1].str()) << 32) | 5u;
    EXPECT_EQ(match[2].str(), std::to_string(qualified));
    // The log carries the message without the "FAILED: " that starts the reply, so that prefix is
    // cut off before the search.
    EXPECT_TRUE(qotest::waitUntil(
        [&] { return service.log().find(refused.text.substr(std::string("FAILED: ").size())) != std::string::npos; },
        10s))
        << "the service logs the same text\n"
        << service.log();

    // A wrong password is answered by the server, and the use it leads to is refused again:
    // the reply tells how to give the password, not a bare "FAILED" after the wait.
    const Reply wrong = control("USE," + match[2].str() + ",wrong");
    EXPECT_TRUE(std::regex_match(wrong.text, told)) << wrong.text;
    EXPECT_NE(wrong.exitCode, 0);
    // The hub's own log proves that the wrong password reached the server and was turned down
    // there, not in the client.
    EXPECT_TRUE(qotest::waitUntil([&] { return hub.log().find("password-refused") != std::string::npos; }, 10s))
        << hub.log();

    EXPECT_EQ(control("USE," + match[2].str() + ",s3cret").text, "OK");
    EXPECT_GE(hub.received("MSG_DEVICE_PASSWORD", 5), 1) << "the password went to the server";
}

// A saved password that the server refuses is sent once for a use, not at every refusal: the
// use ends with the text a device without a saved password gets, and the right one still works.
TEST(PipeCommandsPasswordE2E, ARefusedSavedPasswordIsSentOnceAndTheUseIsToldToGiveIt)
{
    qotest::TestHubProcess hub({"--name", "TestHub", "--serial", "S1", "--hostname", "h1", "--device",
                                "addr=5,vid=0x0403,pid=0x6001,vendor=Acme,product=Locked,password=s3cret"});
    ASSERT_GT(hub.port(), 0);
    // The saved entry names the device by server name and address, followed by a password that
    // differs from the hub's, so the server has to refuse it.
    Service service("[General]\nPresavedPasswords=TestHub.5,stale\n[Settings]\nManualHubs=127.0.0.1:" +
                    std::to_string(hub.port()) + "\n");
    ASSERT_TRUE(service.ready()) << service.log();
    ASSERT_TRUE(qotest::waitUntil([] { return control("LIST").text.find("Locked") != std::string::npos; }, 15s));

    const std::regex told("FAILED: The device at address 5 on connection ([0-9]+) needs a password\\. Give it with "
                          "USE,([0-9]+),<password> over the pipe .*");
    // Two uses show that the saved password is tried once for each use, not once for the whole
    // run. After attempt n the hub must have seen at least n password messages.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const Reply refused = control("USE,h1.5");
        std::smatch match;
        EXPECT_TRUE(std::regex_match(refused.text, match, told)) << "attempt " << attempt << ": " << refused.text;
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_TRUE(qotest::waitUntil([&] { return hub.received("MSG_DEVICE_PASSWORD", 5) >= attempt; }, 10s))
            << hub.log();
    }
    // Time for a loop to show itself: every further password would be another refusal.
    std::this_thread::sleep_for(3s);
    // The loop checked only a lower bound; after the pause the exact count of 2 shows that no
    // further password followed a refusal.
    EXPECT_EQ(hub.received("MSG_DEVICE_PASSWORD", 5), 2) << "one saved password per use";
    EXPECT_TRUE(service.log().find("The saved password for device 5 on connection") != std::string::npos)
        << service.log();

    std::smatch match;
    // This use may send the saved password once more, so it comes after the exact count. Its reply
    // supplies the address for the right password, which must work despite the stale one in the
    // config.
    const Reply again = control("USE,h1.5");
    ASSERT_TRUE(std::regex_match(again.text, match, told)) << again.text;
    EXPECT_EQ(control("USE," + match[2].str() + ",s3cret").text, "OK");
}

}  // namespace
