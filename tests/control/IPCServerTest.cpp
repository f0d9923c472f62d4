#include <wx/event.h>

#include "connection/FrameTestSupport.h"
#include "control/IPCClient.h"
#include "control/ListenFor.h"
#include "control/SyncClass.h"
#include "control/WindowsIPCServer.h"
#include "core/AppExitRequestPayload.h"
#include "core/DeviceEvent.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/ProcessEntry.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"
#include "platform/win32/Pipe.h"
#include "support/AwkwardTexts.h"
#include "support/EventLoopRunner.h"
#include "support/InterpreterProbe.h"
#include "support/Patience.h"
#include "support/ProcessRunner.h"

#include <atomic>
#include <future>
#include <system_error>
#include <gtest/gtest.h>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A server whose interpreter also knows "WAIT,<address>,<connection>,<wanted>": it registers a
// waiting object as the use commands do, so the waits can be driven by device events here.
class TestServer : public qotest::InterpreterProbe<WindowsIPCServer> {
public:
    using InterpreterProbe::InterpreterProbe;
    ~TestServer() override { stop(); }  // its interpreter serves until then

protected:
    wxString interpret(const wxString& request, SyncClass& sync) override
    {
        if (request.StartsWith("WAIT,")) {
            wxArrayString f = wxSplit(request, ',');
            unsigned long address = 0, connection = 0, wanted = 0;
            f[1].ToULong(&address);
            f[2].ToULong(&connection);
            f[3].ToULong(&wanted);
            sync.listenFor = listenFor(static_cast<uint32_t>(address), static_cast<uint16_t>(connection),
                                       static_cast<int>(wanted));
            return "OK";
        }
        if (request.StartsWith("KEY,")) {
            auto* entry = new ListenFor(0, 0, 0);
            entry->key = request.AfterFirst(',');
            entry->useResult = true;
            addListener(entry);
            sync.listenFor = entry;
            return "OK";
        }
        // A reply holding units that are no characters (a server's text may bring them).
        if (request == "AWKWARD REPLY") return qotest::textOfUnits({'a', 0x110000, 'b', 0xD800, 'c'});
        return WindowsIPCServer::interpret(request, sync);
    }
};

class IPCServerTest : public ::testing::Test {
protected:
    void SetUp() override { core::resetProcessState(0, nullptr); }

    // Sends one request from another thread while this one runs the event loop.
    std::string ask(const std::string& request, std::chrono::milliseconds deadline = 5000ms)
    {
        auto reply = std::async(std::launch::async, [request] {
            wxString text, error;
            return sendIPCCommand(wxString::FromUTF8(request), text, error) ? text.utf8_string()
                                                                               : error.utf8_string();
        });
        runEventLoopUntil([&] { return reply.wait_for(0ms) == std::future_status::ready; }, deadline);
        return reply.get();
    }
};

TEST_F(IPCServerTest, AnswersTheStartUpAndShutdownCommands)
{
    struct Recorder {
        int shows = 0, exits = 0;
        bool askConfirmation = true;
        void onShow(wxThreadEvent&) { ++shows; }
        void onExit(wxThreadEvent& e)
        {
            AppExitRequestPayload p;
            if (ThreadEventBus::takePayload(e, p)) askConfirmation = p.askConfirmation;
            ++exits;
        }
    } recorder;
    ThreadEventBindings bindings;
    bindings.bind(EVT_SHOW_MAIN_WINDOW, &Recorder::onShow, &recorder);
    bindings.bind(EVT_APP_EXIT_REQUEST, &Recorder::onExit, &recorder);

    TestServer service(nullptr, true);
    ASSERT_TRUE(service.start());
    EXPECT_EQ(ask("IS SERVICE"), "TRUE");
    EXPECT_EQ(ask("  is service  "), "TRUE") << "commands are trimmed and case-insensitive";
    EXPECT_EQ(ask("SHOW"), "OK");
    EXPECT_EQ(ask("exit"), "OK");
    drainEventLoop();
    EXPECT_EQ(recorder.shows, 1);
    EXPECT_EQ(recorder.exits, 1);
    EXPECT_FALSE(recorder.askConfirmation) << "EXIT from the pipe asks nothing";

    EXPECT_EQ(ask("FOO,1"), "ERROR: Unknown IPC request \"FOO,1\"");
    EXPECT_EQ(ask("  "), "ERROR: Unknown IPC request \"  \"");
    const std::string longest(4095, 'x');
    EXPECT_EQ(ask(longest), "ERROR: Unknown IPC request \"" + longest + "\"") << "4095 bytes are taken whole";
    EXPECT_EQ(ask(std::string(4096, 'x')).rfind("ERROR", 0), 0u) << "longer requests are refused";
    EXPECT_EQ(ask("IS SERVICE"), "TRUE") << "and the server goes on";
    service.stop();
}

// The pipe's wire form as a script that speaks it would write it: a little-endian length,
// then the bytes.
std::string frame(const std::string& request)
{
    const uint32_t n = static_cast<uint32_t>(request.size());
    const char length[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    return std::string(length, 4) + request;
}

// A raw client on the pipe's socket, which writes whatever bytes it is given.
class RawClient {
public:
    RawClient()
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = platform::pipeSocketPath(core::processState().pipeName);
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval patience{qotest::patient(std::chrono::seconds(20)).count() / 1000, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool write(const std::string& bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // One reply, or "<no reply>" when none came.
    std::string reply()
    {
        std::string length = read(4);
        if (length.size() < 4) return "<no reply>";
        const auto* b = reinterpret_cast<const unsigned char*>(length.data());
        const size_t n = b[0] | b[1] << 8 | b[2] << 16 | size_t(b[3]) << 24;
        std::string text = read(n);
        return text.size() == n ? text : "<no reply>";
    }

private:
    std::string read(size_t n)
    {
        std::string bytes(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd_, bytes.data() + got, n - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        bytes.resize(got);
        return bytes;
    }
    int fd_ = -1;
    bool connected_ = false;
};

struct WireExchange {
    std::string request;  // the bytes the script sends
    std::string reply;
};

// Sends every request in one write on one connection and reads the replies, while this thread
// runs the event loop.
std::vector<std::string> pipelined(const std::vector<WireExchange>& exchanges)
{
    auto replies = std::async(std::launch::async, [&] {
        RawClient client;
        std::vector<std::string> texts;
        if (!client.connected()) return texts;
        std::string bytes;
        for (const WireExchange& x : exchanges) bytes += frame(x.request);
        if (!client.write(bytes)) return texts;
        for (size_t i = 0; i < exchanges.size(); ++i) texts.push_back(client.reply());
        return texts;
    });
    runEventLoopUntil([&] { return replies.wait_for(0ms) == std::future_status::ready; }, 20000ms);
    return replies.get();
}

void expectReplies(const std::vector<WireExchange>& exchanges)
{
    const std::vector<std::string> replies = pipelined(exchanges);
    ASSERT_EQ(replies.size(), exchanges.size());
    for (size_t i = 0; i < exchanges.size(); ++i) EXPECT_EQ(replies[i], exchanges[i].reply) << i;
}

TEST_F(IPCServerTest, RequestsThatAreNotUtf8AreRefusedAndTheConnectionGoesOn)
{
    TestServer server(nullptr, true);
    ASSERT_TRUE(server.start());
    const std::string r = "\xef\xbf\xbd";  // U+FFFD, which stands for each ill-formed sequence
    const std::vector<WireExchange> exchanges = {
        {"USE,\xff", "ERROR: Request is not valid UTF-8: \"USE," + r + "\""},
        {"IS SERVICE", "TRUE"},
        {"FOO\xc3", "ERROR: Request is not valid UTF-8: \"FOO" + r + "\""},
        {"CONFIG_WRITE_STRING,/General/Name,Caf\xe9",
         "ERROR: Request is not valid UTF-8: \"CONFIG_WRITE_STRING,/General/Name,Caf" + r + "\""},
        {"X,\xed\xa0\x80", "ERROR: Request is not valid UTF-8: \"X," + r + r + r + "\""},  // an encoded surrogate
        {"X,\xc0\x80", "ERROR: Request is not valid UTF-8: \"X," + r + r + "\""},          // an overlong zero
        {"X,\xf4\x90\x80\x80", "ERROR: Request is not valid UTF-8: \"X," + r + r + r + r + "\""},  // beyond U+10FFFF
        {"X,\xe2\x82", "ERROR: Request is not valid UTF-8: \"X," + r + "\""},  // a cut-off character
        // Well-formed text keeps the language's own replies.
        {"BAD,\xc3\xa9\xf0\x9f\x98\x80", "ERROR: Unknown IPC request \"BAD,\xc3\xa9\xf0\x9f\x98\x80\""},
        {std::string("\0IS SERVICE", 11), "ERROR: Unknown IPC request \"\""},  // the text ends at its first zero byte
        {"IS SERVICE", "TRUE"},
    };
    expectReplies(exchanges);
}

TEST_F(IPCServerTest, AReplyIsNeverLostToAUnitThatIsNoCharacter)
{
    TestServer server(nullptr, true);
    ASSERT_TRUE(server.start());
    const std::string r = "\xef\xbf\xbd";
    EXPECT_EQ(pipelined({{"AWKWARD REPLY", ""}}), std::vector<std::string>{"a" + r + "b" + r + "c"});
    EXPECT_EQ(ask("AWKWARD REPLY"), "a" + r + "b" + r + "c") << "and the client decodes it";
}

// What a script may write: CR/LF line ends, zero bytes, requests at and beyond the limit, and
// all of it pipelined in one write.
TEST_F(IPCServerTest, AScriptsRequestsAreAnsweredInOrderHoweverTheyAreWritten)
{
    TestServer server(nullptr, true);
    ASSERT_TRUE(server.start());
    std::vector<WireExchange> exchanges = {
        {"IS SERVICE\r\n", "TRUE"},
        {"\r\n\tis service\n", "TRUE"},
        {"IS SERVICE\r\nVERSION", "ERROR: Unknown IPC request \"IS SERVICE\r\nVERSION\""},  // one message, one request
        {std::string("IS SERVICE\0VERSION", 18), "TRUE"},
        {"", "ERROR: Unknown IPC request \"\""},
        {std::string(4095, 'x'), "ERROR: Unknown IPC request \"" + std::string(4095, 'x') + "\""},
        {std::string(4096, 'x'), "ERROR: Request longer than 4095 bytes"},
        {std::string(100000, 'y'), "ERROR: Request longer than 4095 bytes"},
    };
    for (int i = 0; i < 40; ++i) {
        const std::string request = "ECHO-" + std::to_string(i);
        exchanges.push_back({request, "ERROR: Unknown IPC request \"" + request + "\""});
    }
    exchanges.push_back({"IS SERVICE", "TRUE"});
    expectReplies(exchanges);
}

TEST_F(IPCServerTest, ClientsThatLeaveMidRequestDoNotDisturbTheOthers)
{
    TestServer server(nullptr, true);
    ASSERT_TRUE(server.start());
    auto done = std::async(std::launch::async, [] {
        const std::string cutShort[] = {
            std::string("\x05\x00", 2),                  // half a length
            frame("IS SERVICE").substr(0, 8),            // part of the request
            std::string("\xff\xff\xff\xff", 4) + "abc",  // a length the client never fills
        };
        for (const std::string& bytes : cutShort) {
            RawClient client;
            if (!client.connected() || !client.write(bytes)) return false;
        }
        return true;
    });
    runEventLoopUntil([&] { return done.wait_for(0ms) == std::future_status::ready; }, 20000ms);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(ask("IS SERVICE"), "TRUE");
    EXPECT_EQ(server.inFlightCount(), 0u) << "no request was handed on";
}

TEST_F(IPCServerTest, FiftyClientsAtOnceEachGetTheirOwnReply)
{
    TestServer server(nullptr, true);
    ASSERT_TRUE(server.start());
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 50; ++i)
        replies.push_back(std::async(std::launch::async, [i] {
            wxString text, error;
            return sendIPCCommand(wxString::Format("ECHO-%d", i), text, error) ? text.utf8_string()
                                                                               : error.utf8_string();
        }));
    runEventLoopUntil(
        [&] {
            for (auto& r : replies)
                if (r.wait_for(0ms) != std::future_status::ready) return false;
            return true;
        },
        30000ms);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(replies[i].get(), "ERROR: Unknown IPC request \"ECHO-" + std::to_string(i) + "\"") << i;
}

// A server on a system that cannot make the next few client threads.
class ThreadStarvedServer : public TestServer {
public:
    ThreadStarvedServer(int failures) : TestServer(nullptr, true), failures_(failures) {}

protected:
    void startPipeHandler(std::unique_ptr<platform::PipeConnection> client) override
    {
        if (failures_-- > 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
        TestServer::startPipeHandler(std::move(client));
    }

private:
    std::atomic<int> failures_;
};

TEST_F(IPCServerTest, AClientWithoutAThreadIsClosedAndTheServerGoesOnAccepting)
{
    qotest::LogCapture log;
    ThreadStarvedServer server(3);
    ASSERT_TRUE(server.start());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto refused = std::async(std::launch::async, [] {
            wxString text, error;
            return sendIPCCommand("IS SERVICE", text, error);
        });
        runEventLoopUntil([&] { return refused.wait_for(0ms) == std::future_status::ready; }, 20000ms);
        ASSERT_EQ(refused.wait_for(0ms), std::future_status::ready) << "the client was left waiting";
        EXPECT_FALSE(refused.get());
    }
    EXPECT_EQ(ask("IS SERVICE"), "TRUE");
    EXPECT_EQ(ask("IS SERVICE"), "TRUE");
    size_t lines = 0;
    for (const auto& record : log.records())
        if (record.text.find("IPC cannot start a thread for a client") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 3u) << log.transcript();
    server.stop();
}

TEST_F(IPCServerTest, AGraphicalClientIsNotTheService)
{
    TestServer client(nullptr, false);
    ASSERT_TRUE(client.start());
    EXPECT_EQ(ask("IS SERVICE"), "FALSE");
}

DeviceEvent device(uint32_t address, uint16_t connection, uint8_t state, bool boundHere)
{
    DeviceEvent d;
    d.address = address;
    d.connectionId = connection;
    d.state = state;
    d.connectionUUID.fill(7);
    d.boundConnectionUUID.fill(boundHere ? 7 : 9);
    return d;
}

TEST_F(IPCServerTest, DeviceEventsWakeTheWaitsTheyAnswer)
{
    TestServer server(nullptr, true);
    ASSERT_TRUE(server.start());
    struct Case {
        const char* what;
        DeviceEvent event;
        const char* waitForUse;      // reply of a wait for "in use by this client"
        const char* waitForRelease;  // reply of a wait for "not in use"
    };
    const Case cases[] = {
        {"in use by this client", device(5, 2, 3, true), "OK", "FAILED"},
        {"in use by another client", device(5, 2, 3, false), "FAILED", "FAILED"},
        {"present, not in use", device(5, 2, 1, false), "FAILED", "OK"},
        {"gone", device(5, 2, 0, false), "FAILED", "OK"},
        {"another device", device(6, 2, 3, true), "FAILED", "FAILED"},
        {"another connection", device(5, 3, 1, true), "FAILED", "FAILED"},
    };
    for (const Case& c : cases) {
        std::vector<std::future<std::string>> replies;
        // Two waits for the same device are both woken by one event.
        for (const char* wanted : {"0", "0", "1"}) {
            std::string request = std::string("WAIT,5,2,") + wanted;
            replies.push_back(std::async(std::launch::async, [request] {
                wxString text, error;
                sendIPCCommand(request, text, error);
                return text.utf8_string();
            }));
        }
        // Once all three wait, the event comes.
        EXPECT_TRUE(runEventLoopUntil([&] { return server.waitingCount() == 3; })) << c.what;
        ThreadEventBus::postPayload(EVT_DEVICE_STATE, c.event);
        runEventLoopUntil([&] {
            for (auto& r : replies)
                if (r.wait_for(0ms) != std::future_status::ready) return false;
            return true;
        }, 5000ms);
        EXPECT_EQ(replies[0].get(), c.waitForUse) << c.what;
        EXPECT_EQ(replies[1].get(), c.waitForUse) << c.what;
        EXPECT_EQ(replies[2].get(), c.waitForRelease) << c.what;
    }
}

TEST_F(IPCServerTest, AKeyedWaitRepliesWithTheListItWasWokenWith)
{
    TestServer server(nullptr, true);
    ASSERT_TRUE(server.start());
    auto reply = std::async(std::launch::async, [] {
        wxString text, error;
        sendIPCCommand("KEY,SER-1", text, error);
        return text.utf8_string();
    });
    EXPECT_TRUE(runEventLoopUntil([&] { return server.waitingCount() == 1; }));
    ListReverseClientsAckPayload other, ours;
    other.serverSerial = "SER-2";
    other.clientList = "wrong";
    ours.serverSerial = "SER-1";
    ours.clientList = "10.0.0.5:17600";
    ThreadEventBus::postPayload(EVT_REVERSE_CLIENTS_LIST, other);
    ThreadEventBus::postPayload(EVT_REVERSE_CLIENTS_LIST, ours);
    runEventLoopUntil([&] { return reply.wait_for(0ms) == std::future_status::ready; });
    EXPECT_EQ(reply.get(), "10.0.0.5:17600");
}

TEST_F(IPCServerTest, StoppingAnswersEveryWaitingRequestWithFailed)
{
    auto server = std::make_unique<TestServer>(nullptr, true);
    ASSERT_TRUE(server->start());
    // One request the event loop never gets to, one that waits for a device event.
    auto unanswered = std::async(std::launch::async, [] {
        wxString text, error;
        sendIPCCommand("IS SERVICE", text, error);
        return text.utf8_string();
    });
    EXPECT_TRUE(qotest::waitUntil([&] { return server->inFlightCount() == 1; }, 5s));
    auto waiting = std::async(std::launch::async, [] {
        wxString text, error;
        sendIPCCommand("WAIT,1,1,0", text, error);
        return text.utf8_string();
    });
    // Let the interpreter take the requests until the second one waits for its event.
    EXPECT_TRUE(runEventLoopUntil([&] { return server->waitingCount() == 1; }));

    // Stop never waits for a client: it returns, and both clients have their answers, while
    // nobody runs the event loop or sends an event. A stop that waited would hang here.
    server->stop();
    ASSERT_EQ(unanswered.wait_for(qotest::patient(10s)), std::future_status::ready);
    ASSERT_EQ(waiting.wait_for(qotest::patient(10s)), std::future_status::ready);
    // The first was answered by the loop run above or by the stop; the wait by the stop.
    const std::string first = unanswered.get();
    EXPECT_TRUE(first == "TRUE" || first == "FAILED") << first;
    EXPECT_EQ(waiting.get(), "FAILED");
    server.reset();
    drainEventLoop();  // events still queued for the stopped server find no handler
}

TEST_F(IPCServerTest, AStopWithNoClientReturnsPromptly)
{
    TestServer server(nullptr, false);
    ASSERT_TRUE(server.start());
    // No client ever comes: a stop that waited for one (or for a time limit of its own) would
    // not return within this generous bound.
    auto started = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, qotest::patient(10s));
}

TEST_F(IPCServerTest, ASecondServerOfTheSameNameDoesNotStart)
{
    TestServer first(nullptr, true);
    ASSERT_TRUE(first.start());
    TestServer second(nullptr, true);
    EXPECT_FALSE(second.start());
}

}  // namespace
