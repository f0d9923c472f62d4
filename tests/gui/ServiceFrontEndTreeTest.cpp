// The service front end's tree fed by polling a running service (`qocl32 -n`, with testhub
// as its manual hub): the poller's events build the same tree a local instance shows.

#include "GuiTestSupport.h"

#include "control/IPCClient.h"
#include "control/ServiceStatePoller.h"
#include "core/ProcessEntry.h"
#include "core/QualifiedAddressPayload.h"
#include "gui/TreeItemData.h"
#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <atomic>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Gives the reply when the command got through, otherwise the error text. A comparison with "OK"
// or "TRUE" therefore fails on a broken pipe too, and the failure output shows why.
wxString pipe(const wxString& command)
{
    wxString reply, error;
    return sendIPCCommand(command, reply, error) ? reply : error;
}

class ServiceFrontEndTree : public guitest::ControllerTest {
protected:
    void SetUp() override
    {
        core::resetProcessState(0, nullptr);
        settings.set("/General/AutoExpandTree", "1");
        guitest::ControllerTest::SetUp();
        hub_ = std::make_unique<qotest::TestHubProcess>(
            std::vector<std::string>{"--name", "TestHub", "--serial", "S1", "--hostname", "h1", "--device",
                                     "addr=5,vid=0x0403,pid=0x6001,vendor=Acme,product=Widget"});
        // A fatal failure in SetUp skips the test body but not TearDown, so TearDown has to cope
        // with service_ and poller_ still being null.
        ASSERT_GT(hub_->port(), 0);
        dir_ = qotest::newScratchDir("service");
        qotest::writeFile(dir_ + "/qocl.ini",
                          "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(hub_->port()) + "\n");
        service_ = std::make_unique<qotest::BackgroundProcess>(
            qotest::binPath("qocl32"),
            std::vector<std::string>{"-n", "-e", "-l", dir_ + "/q.log", "-c", dir_ + "/qocl.ini"});
        // The service needs time to open its pipe. Until then pipe() returns an error text, which
        // is not "TRUE", and the wait goes on. Polling before this point could put an unwanted
        // entry in failures_.
        ASSERT_TRUE(qotest::waitUntil([] { return pipe("IS SERVICE") == "TRUE"; }, 20s)) << log();
        // The callback captures this and locks mutex_, so it may run on another thread than the
        // test body, but not after the fixture's members are gone.
        poller_ = std::make_unique<ServiceStatePoller>(sendIPCCommand, [this](const wxString& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            failures_.push_back(message);
        });
        ASSERT_TRUE(poller_->start());
    }
    void TearDown() override
    {
        // The poller stops before the service is told to exit, so an ordinary shutdown is not
        // polled and reported as a failure. The hub goes after the service that connects to it.
        if (poller_) poller_->stop();
        poller_.reset();
        // A test that has already ended the service and waited for it skips this block.
        if (service_ && service_->running()) {
            pipe("EXIT");
            service_->wait(10s);
        }
        service_.reset();
        hub_.reset();
        guitest::ControllerTest::TearDown();
    }

    std::string log() const { return qotest::readFile(dir_ + "/q.log"); }
    // Returns a copy made under the lock, so callers can index it while the poller may still be
    // adding entries.
    std::vector<wxString> failures()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }
    // Tree updates arrive as events, so the wait has to run the event loop; a plain sleep would
    // leave the tree as it was.
    bool until(const std::function<bool()>& done) { return runEventLoopUntil(done, std::chrono::milliseconds(30000)); }

    wxTreeItemId serverItem() const { return child(root(), "TestHub"); }
    // Looked up afresh on each call. The id is invalid when the server is missing or has no
    // "Widget" below it.
    wxTreeItemId deviceItem() const
    {
        const wxTreeItemId server = serverItem();
        return server.IsOk() ? child(server, "Widget") : wxTreeItemId();
    }
    // The data belongs to the tree and lasts no longer than its item, so fetch it again after
    // events have run.
    const DeviceTreeItemData* deviceData() const
    {
        const wxTreeItemId item = deviceItem();
        return item.IsOk() ? dynamic_cast<DeviceTreeItemData*>(tree()->GetItemData(item)) : nullptr;
    }

    std::unique_ptr<qotest::TestHubProcess> hub_;
    std::string dir_;
    std::unique_ptr<qotest::BackgroundProcess> service_;
    // TearDown resets this explicitly: members are destroyed in reverse order, which would take
    // mutex_ and failures_, used by the callback, before the poller.
    std::unique_ptr<ServiceStatePoller> poller_;
    std::mutex mutex_;
    std::vector<wxString> failures_;
};

TEST_F(ServiceFrontEndTree, FollowsTheServicesServerAndDevicesUntilTheServiceGoes)
{
    ASSERT_TRUE(until([&] { return deviceItem().IsOk(); })) << "tree: " << labels(root()).size() << "\n" << log();
    const DeviceTreeItemData* data = deviceData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->device.address, 5u);
    // The bit with value 2 is the one the use request below must turn on, so it has to start
    // cleared.
    EXPECT_EQ(data->device.state & 2, 0) << "nobody uses it yet";
    auto* server = dynamic_cast<ConnectionTreeItemData*>(tree()->GetItemData(serverItem()));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->connection.serverSerial, "S1");

    // A request as the front end forwards it: the device's new state reaches the tree.
    QualifiedAddressPayload use;
    use.address = 5;
    // The connection id is taken from the tree's data, because the running service chose it and
    // the test cannot know it beforehand.
    use.connectionId = data->device.connectionId;
    // "OK" answers the pipe command; the changed state comes back separately through polling,
    // hence the wait that follows.
    EXPECT_EQ(pipe("EVT," + use.toXml(EVT_USE_DEVICE_REQUEST)), "OK");
    EXPECT_TRUE(until([&] {
        const DeviceTreeItemData* now = deviceData();
        return now != nullptr && (now->device.state & 2) != 0;
    })) << log();

    // The server leaves the service's list: its item goes.
    EXPECT_EQ(pipe("MANUAL HUB REMOVE ALL"), "OK");
    EXPECT_TRUE(until([&] { return !serverItem().IsOk(); })) << log();
    // Checked before EXIT, so the single failure counted at the end can only come from the service
    // ending.
    EXPECT_TRUE(failures().empty());

    // The service ends: one failure, reported as the pipe said it.
    EXPECT_EQ(pipe("EXIT"), "OK");
    EXPECT_EQ(service_->wait(10s), 0);
    EXPECT_TRUE(until([&] { return !failures().empty(); }));
    // Gives a second report the chance to arrive before the count is taken.
    drainEventLoop();
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_TRUE(failures()[0].StartsWith("Polling service failed (ERROR: ")) << failures()[0];
}

}  // namespace
