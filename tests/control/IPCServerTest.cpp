#include <wx/event.h>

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
#include "support/EventLoopRunner.h"
#include "support/InterpreterProbe.h"
#include "support/Patience.h"
#include "support/ProcessRunner.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A server whose interpreter also knows "WAIT,<address>,<connection>,<wanted>": it registers a
// waiting object as the use commands do, so the waits can be driven by device events here.
class TestServer : public qotest::InterpreterProbe<WindowsIPCServer> {
public:
    using InterpreterProbe::InterpreterProbe;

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
