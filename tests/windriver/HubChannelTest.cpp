// The hub's message channel from the client's side: login and logout with their
// acknowledgements, the login's handle rule, delivery one receive at a time and in order,
// malformed transmits, and a client that dies while logged in.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "DriverHostFixture.h"
#include "HubTestClient.h"
#include "connection/MessageHeader.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/NtStatus.h"
#include "support/Patience.h"
#include "support/TestMachine.h"

using namespace hubtest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kLogin = 3, kLoginAck = 4, kLogout = 5, kLogoutAck = 6, kSetDebugLevel = 46, kDriverCommand = 52;
const std::string kLoginAckBytes = message(kLoginAck, std::string("\x00\x02", 2));

// The helper process of the crash test: this program again with QO_HUB_HELPER=login. It logs
// in, leaves a receive waiting (as the bridge's receive thread always has one), says "logged
// in" and waits to be killed (at most a minute).
// The interface the helper opens: the one its test names, the hub's by default.
std::string helperInterface()
{
    const char* named = std::getenv("QO_HUB_INTERFACE");
    return named ? named : kHubInterface;
}

int runLoggedInClient()
{
    auto client = HubTestClient::open(helperInterface());
    if (!client) return 3;
    auto ack = client->beginReceive();
    if (client->transmit(message(kLogin)).status != kernel::kStatusSuccess) return 4;
    if (ack->wait().output != kLoginAckBytes) return 5;
    auto waiting = client->beginReceive();
    std::printf("logged in\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
    return 0;
}

// Opens the hub, says "opened" and waits to be killed (at most a minute).
int runOpener()
{
    auto client = HubTestClient::open(helperInterface());
    if (!client) return 3;
    std::printf("opened\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
    return 0;
}

const bool helperDone = [] {
    const char* mode = std::getenv("QO_HUB_HELPER");
    if (mode && std::string(mode) == "login") std::_Exit(runLoggedInClient());
    if (mode && std::string(mode) == "open") std::_Exit(runOpener());
    return true;
}();

std::string selfPath()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Logs `client` in and takes its acknowledgement.
void logIn(HubTestClient& client)
{
    ASSERT_EQ(client.transmit(message(kLogin)).status, kernel::kStatusSuccess);
    IoResult ack = client.receive();
    ASSERT_EQ(ack.status, kernel::kStatusSuccess);
    ASSERT_EQ(ack.output, kLoginAckBytes);
}

// Each of the two drivers that serve the channel: the hub, and the USB 3 controller, which
// has the hub's rules but takes no driver command. `commandLog` is what the kernel log shows
// for a driver command with the text "SET", `instanceIdLog` for "SET ADDRESS_INSTANCEID" (after
// `instanceIdLogPrefix`, the line's level and function).
struct Controller {
    const char* name;
    bool usb3;
    const char* interfaceClass;
    const char* commandLog;
    const char* instanceIdLogPrefix;
    const char* instanceIdLog;
};
const Controller kControllers[] = {
    {"twhub", false, kHubInterface, "Unknown driver command SET", "] INFO :handleDriverCommand(line ",
     "Using address instance id"},
    {"twusb3hc", true, "{A38F5D21-C7E4-4D96-B05A-6F2C81E9D347}", "Device at address 0 unknown msg->type 52",
     "] ERROR:refuseUnknownMessage(line ", "Device at address 0 unknown msg->type 52"},
};
void PrintTo(const Controller& c, std::ostream* out) { *out << c.name; }

class ChannelTest : public DriverHostFixture, public ::testing::WithParamInterface<Controller> {
protected:
    void SetUp() override
    {
        (void)helperDone;
        usb3Controller = GetParam().usb3;
        DriverHostFixture::SetUp();
        first = HubTestClient::open(GetParam().interfaceClass);
        second = HubTestClient::open(GetParam().interfaceClass);
        ASSERT_TRUE(first && second);
    }
    // The helper process of a test, opening this test's interface.
    qotest::ProcessOptions helperOptions(const char* mode) const
    {
        qotest::ProcessOptions options;
        options.env["QO_HUB_HELPER"] = mode;
        options.env["QO_HUB_INTERFACE"] = GetParam().interfaceClass;
        return options;
    }
    std::unique_ptr<HubTestClient> first, second;
};

INSTANTIATE_TEST_SUITE_P(Drivers, ChannelTest, ::testing::ValuesIn(kControllers),
                         [](const auto& info) { return std::string(info.param.name); });

// The hub's own parts of the channel.
class HubChannelTest : public DriverHostFixture {
protected:
    void SetUp() override
    {
        (void)helperDone;
        DriverHostFixture::SetUp();
        first = HubTestClient::open();
        second = HubTestClient::open();
        ASSERT_TRUE(first && second);
    }
    std::unique_ptr<HubTestClient> first, second;
};

TEST_P(ChannelTest, LoginAnswersStatusZeroAndVersionTwoIntoAReceiveQueuedBeforeIt)
{
    auto early = first->beginReceive(4096);
    auto later = first->beginReceive(4096);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(early->isComplete());
    EXPECT_EQ(first->transmit(message(kLogin)).status, kernel::kStatusSuccess);
    IoResult ack = early->wait();
    EXPECT_EQ(ack.status, kernel::kStatusSuccess);
    EXPECT_EQ(ack.bytes, 35u);
    ASSERT_EQ(ack.output.size(), 35u);
    EXPECT_EQ(ack.output, kLoginAckBytes);
    EXPECT_EQ(static_cast<uint8_t>(ack.output[33]), 0);
    EXPECT_EQ(static_cast<uint8_t>(ack.output[34]), 2);
    EXPECT_FALSE(later->isComplete());

    // Logging in again on the same handle answers again.
    EXPECT_EQ(first->transmit(message(kLogin)).status, kernel::kStatusSuccess);
    EXPECT_EQ(later->wait().output, kLoginAckBytes);
}

TEST_P(ChannelTest, ReceiveTooSmallTellsTheSizeAndKeepsTheMessage)
{
    EXPECT_EQ(first->transmit(message(kLogin)).status, kernel::kStatusSuccess);
    for (size_t size : {0, 10, 34}) {
        IoResult small = first->receive(size);
        EXPECT_EQ(small.status, kernel::kStatusBufferTooSmall) << size;
        EXPECT_EQ(small.bytes, 35u) << size;
    }
    IoResult ack = first->receive(35);
    EXPECT_EQ(ack.status, kernel::kStatusSuccess);
    EXPECT_EQ(ack.output, kLoginAckBytes);
}

TEST_P(ChannelTest, MessagesArriveInTheOrderTheHubQueuedThem)
{
    // Nothing is received until all are queued: a login, a logout, a login and a logout.
    for (uint8_t type : {kLogin, kLogout, kLogin, kLogout, kLogin}) {
        ASSERT_EQ(first->transmit(message(type)).status, kernel::kStatusSuccess);
    }
    std::vector<std::unique_ptr<PendingReceive>> receives;
    for (int i = 0; i < 5; ++i) receives.push_back(first->beginReceive());
    std::string order;
    for (auto& receive : receives) {
        IoResult result = receive->wait();
        ASSERT_EQ(result.status, kernel::kStatusSuccess);
        order += std::to_string(static_cast<int>(static_cast<uint8_t>(result.output[0])));
    }
    EXPECT_EQ(order, "46464");
}

TEST_P(ChannelTest, LogoutEndsTheLoginWhenItsAcknowledgementIsTaken)
{
    logIn(*first);
    EXPECT_EQ(first->transmit(message(kLogout)).status, kernel::kStatusSuccess);
    // Until the acknowledgement is taken the login holds.
    EXPECT_EQ(second->transmit(message(kDriverCommand, "X")).status, kernel::kStatusAccessDenied);
    IoResult ack = first->receive();
    EXPECT_EQ(ack.status, kernel::kStatusSuccess);
    EXPECT_EQ(ack.output, message(kLogoutAck));
    EXPECT_TRUE(logShows("login ended"));
    EXPECT_EQ(second->transmit(message(kDriverCommand, "X")).status, kernel::kStatusSuccess);
}

// While one handle is logged in, what another handle may do.
TEST_P(ChannelTest, OnlyTheLoggedInHandleUsesTheChannelButALoginMovesIt)
{
    logIn(*first);
    auto holderReceive = first->beginReceive();

    struct Case {
        const char* what;
        std::string message;
        uint32_t status;
    };
    const Case cases[] = {
        {"logout", message(kLogout), kernel::kStatusAccessDenied},
        {"driver command", message(kDriverCommand, std::string("SET ADDRESS_INSTANCEID\0", 23)),
         kernel::kStatusAccessDenied},
        {"pending-request dump", message(kSetDebugLevel), kernel::kStatusAccessDenied},
        {"unknown type", message(99), kernel::kStatusAccessDenied},
        {"login carrying a reply token", message(kLogin, "", 0x1234), kernel::kStatusAccessDenied},
        {"malformed", message(kLogout, "", 0, 5), kernel::kStatusInvalidParameter},
    };
    for (const Case& c : cases) EXPECT_EQ(second->transmit(c.message).status, c.status) << c.what;
    EXPECT_EQ(second->receive().status, kernel::kStatusAccessDenied);
    EXPECT_EQ(kernelLog().find("Using address instance id"), std::string::npos);
    // The holder still works.
    EXPECT_EQ(first->transmit(message(kDriverCommand, "SET")).status, kernel::kStatusSuccess);
    EXPECT_TRUE(logShows(GetParam().commandLog));

    // A login from the other handle takes the channel over: the old holder's receive is refused.
    // (Its own receive is refused until then: it logs in first.)
    EXPECT_EQ(second->transmit(message(kLogin)).status, kernel::kStatusSuccess);
    EXPECT_EQ(holderReceive->wait().status, kernel::kStatusAccessDenied);
    EXPECT_EQ(second->receive().output, kLoginAckBytes);
    EXPECT_EQ(first->transmit(message(kLogout)).status, kernel::kStatusAccessDenied);
    EXPECT_EQ(first->receive().status, kernel::kStatusAccessDenied);
    EXPECT_EQ(second->transmit(message(kDriverCommand, std::string("SET ADDRESS_INSTANCEID\0", 23))).status,
              kernel::kStatusSuccess);
    EXPECT_TRUE(logShows(GetParam().instanceIdLogPrefix));
    EXPECT_TRUE(logShows(GetParam().instanceIdLog));
}

TEST_P(ChannelTest, ClosingTheLoggedInHandleEndsItsLogin)
{
    logIn(*first);
    first.reset();
    EXPECT_TRUE(logShows("login ended"));
    auto receive = second->beginReceive();
    EXPECT_EQ(second->transmit(message(kLogin)).status, kernel::kStatusSuccess);
    EXPECT_EQ(receive->wait().output, kLoginAckBytes);
}

// The close of a logged-in handle returns once the driver is done with it: the next client
// finds the channel free at once, and what was still waiting for the closed handle (its
// login's answer) is not handed to the next client as an answer of its own.
TEST_P(ChannelTest, AClosedHandlesLoginAndUnreadAnswersAreGoneWhenItsCloseReturns)
{
    for (int round = 0; round < 20; ++round) {
        auto gone = HubTestClient::open(GetParam().interfaceClass);
        ASSERT_TRUE(gone);
        ASSERT_EQ(gone->transmit(message(kLogin)).status, kernel::kStatusSuccess);  // its answer is never read
        gone.reset();
        ASSERT_EQ(second->transmit(message(kDriverCommand, "X")).status, kernel::kStatusSuccess) << round;
        auto loginAck = second->beginReceive();
        ASSERT_EQ(second->transmit(message(kLogin)).status, kernel::kStatusSuccess);
        ASSERT_EQ(loginAck->wait().output, kLoginAckBytes) << round;
        ASSERT_EQ(second->transmit(message(kLogout)).status, kernel::kStatusSuccess);
        ASSERT_EQ(second->receive().output, message(kLogoutAck)) << round;
    }
}

// A handle of a process whose image name marks it as a user interface ends the login when it
// is cleaned up, whoever holds the login; any other handle leaves it in place.
TEST_P(ChannelTest, CleanupOfAMarkedHandleEndsTheLogin)
{
    logIn(*first);
    const std::string marked = qotest::scratchDir() + "/twuiagent";
    ASSERT_EQ(std::system(("cp '" + selfPath() + "' '" + marked + "'").c_str()), 0);
    auto openAndKill = [this](const std::string& program) {
        qotest::BackgroundProcess opener(program, {}, helperOptions("open"));
        EXPECT_TRUE(qotest::waitUntil([&] { return opener.out().find("opened") != std::string::npos; }, 10s))
            << opener.err();
        opener.stop(SIGKILL, 10s);
    };
    openAndKill(selfPath());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second->transmit(message(kSetDebugLevel)).status, kernel::kStatusAccessDenied);
    openAndKill(marked);
    EXPECT_TRUE(logShows("login ended"));
    EXPECT_EQ(second->transmit(message(kSetDebugLevel)).status, kernel::kStatusSuccess);
}

TEST_F(HubChannelTest, PowerDownKeepsTheLogin)
{
    logIn(*first);
    const std::string tree = devctl({"tree"}).out;
    const size_t at = tree.find("USB\\TWHUB\\");
    ASSERT_NE(at, std::string::npos);
    const std::string hub = tree.substr(at, tree.find(' ', at) - at);
    EXPECT_EQ(devctl({"power", hub, "D3"}).exitCode, 0);
    EXPECT_EQ(devctl({"power", hub, "D0"}).exitCode, 0);
    EXPECT_EQ(devctl({"wait-idle"}).exitCode, 0);
    EXPECT_EQ(second->transmit(message(kSetDebugLevel)).status, kernel::kStatusAccessDenied);
    EXPECT_EQ(first->transmit(message(kSetDebugLevel)).status, kernel::kStatusSuccess);
}

TEST_P(ChannelTest, AfterTheLoggedInClientIsKilledANewLoginSucceedsAtOnce)
{
    qotest::BackgroundProcess holder(selfPath(), {}, helperOptions("login"));
    ASSERT_TRUE(qotest::waitUntil([&] { return holder.out().find("logged in") != std::string::npos; }, 10s))
        << holder.err();
    EXPECT_EQ(second->receive().status, kernel::kStatusAccessDenied);
    holder.stop(SIGKILL, 10s);

    // The bridge's start: a receive first, then the login, tried again until the kill's
    // cleanup has ended the old login (however long a loaded machine takes for it).
    const auto giveUp = std::chrono::steady_clock::now() + qotest::patient(20s);
    std::unique_ptr<PendingReceive> receive;
    IoResult ack;
    while (std::chrono::steady_clock::now() < giveUp) {
        receive = second->beginReceive();
        ASSERT_EQ(second->transmit(message(kLogin)).status, kernel::kStatusSuccess);
        ack = receive->wait(2s);
        if (ack.status == kernel::kStatusSuccess) break;
    }
    EXPECT_EQ(ack.output, kLoginAckBytes);
}

// Transmits the hub refuses without doing anything, and what it answers; the channel works
// afterwards.
TEST_F(HubChannelTest, MalformedTransmitsAreRefusedAndTheChannelStillWorks)
{
    logIn(*first);
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t status;
    };
    const Case cases[] = {
        {"empty", "", kernel::kStatusInvalidParameter},
        {"one byte", std::string(1, char(kLogin)), kernel::kStatusInvalidParameter},
        {"32 bytes", message(kLogin).substr(0, 32), kernel::kStatusInvalidParameter},
        {"33 bytes announcing 5", message(kLogin, "", 0, 5), kernel::kStatusInvalidParameter},
        {"payload one byte short", message(kDriverCommand, "SET", 0, 4), kernel::kStatusInvalidParameter},
        {"length that wraps 32 bits", message(kDriverCommand, std::string(20, 'A'), 0, 0xFFFFFFF0),
         kernel::kStatusInvalidParameter},
        {"largest length", message(kDriverCommand, "", 0, 0xFFFFFFFF), kernel::kStatusInvalidParameter},
        {"reply token never issued", message(14, std::string(8, '\0'), 0x0123456789ABCDEFull),
         kernel::kStatusInvalidParameter},
        {"unknown type", message(99, "", 0, -1, 7), kernel::kStatusSuccess},
        {"connection closed is not for the hub", message(38), kernel::kStatusSuccess},
        {"longer buffer than announced", message(kDriverCommand, "SET") + "trailing", kernel::kStatusSuccess},
        {"command without its NUL", message(kDriverCommand, std::string(3000, 'C')), kernel::kStatusSuccess},
    };
    for (const Case& c : cases) EXPECT_EQ(first->transmit(c.bytes).status, c.status) << c.what;
    EXPECT_TRUE(logShows("Device at address 7 unknown msg->type 99"));
    EXPECT_TRUE(logShows("Device at address 0 unknown msg->type 38"));
    EXPECT_TRUE(logShows("was not issued by this driver"));
    // The command text is cut to its buffer (the log line then to the log's).
    EXPECT_TRUE(logShows("Unknown driver command " + std::string(1900, 'C')));

    // Nothing reached the client, and the channel still carries a login.
    auto receive = first->beginReceive();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(receive->isComplete());
    EXPECT_EQ(first->transmit(message(kLogin)).status, kernel::kStatusSuccess);
    EXPECT_EQ(receive->wait().output, kLoginAckBytes);
    // The standard hub I/O controls are answered on the same handle; other codes are unknown.
    const IoResult node = first->ioControl(kernel::kIoctlUsbGetNodeInformation, "", 80);
    EXPECT_EQ(node.status, kernel::kStatusSuccess);
    EXPECT_EQ(node.bytes, 76u);
    EXPECT_EQ(node.output.substr(4, 2), "\x09\x29") << "the hub descriptor";
    EXPECT_EQ(first->ioControl(0x220500, "", 64).status, kernel::kStatusInvalidParameter);
    EXPECT_TRUE(logShows("Unknown ioctl 0x00220500"));
}

TEST_F(HubChannelTest, PendingRequestDumpAndRemovalWithAReceivePending)
{
    logIn(*first);
    EXPECT_EQ(first->transmit(message(kSetDebugLevel, "ignored")).status, kernel::kStatusSuccess);
    EXPECT_TRUE(logShows("PENDING REQUESTS"));
    // Messages still waiting and receives still queued do not hold up the removal.
    EXPECT_EQ(first->transmit(message(kLogin)).status, kernel::kStatusSuccess);
    auto receive = second->beginReceive();
    EXPECT_EQ(devctl({"remove", controllerNode}).exitCode, 0);
    EXPECT_EQ(devctl({"wait-idle", "10000"}).exitCode, 0);
    EXPECT_NE(receive->wait().status, 0xFFFFFFFFu);
    EXPECT_TRUE(logShows("Unloaded Tarnwell USB Root Hub ("));
    EXPECT_TRUE(logShows("Unloaded Tarnwell USB Host Controller ("));
}

}  // namespace
