// The graphical client's tree label of a used serial device, with the client's own parts in
// one process as the graphical client has them: the main window and its tree, a server
// connection to testhub's serial device, and the device bridge on the USB 3 controller loaded
// into kernelhost. The device's COM port appears on the local USB stack; its arrival reaches
// the main window, which finds the controller above it; the bridge names the used device, and
// the label reads "(COMn) Modem (In use by you)" until the device is released.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/regex.h>
#include <wx/treectrl.h>

#include "BridgeTestSupport.h"
#include "ConnectionTestSupport.h"
#include "DriverHostFixture.h"
#include "LogCapture.h"
#include "bridge/WindowsClientDriver.h"
#include "connection/Connection.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEventIds.h"
#include "core/Translation.h"
#include "gui/GUIController.h"
#include "support/EventLoopRunner.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kModemAddress = 5;
constexpr uint16_t kConnectionId = 5;

class GraphicalClientComPort : public DriverHostFixture {
protected:
    void SetUp() override
    {
        usb3Controller = true;
        DriverHostFixture::SetUp();
        CurrentLanguage = "EN-US";
        controller_ = std::make_unique<GUIController>(wxString(), &app_, false);

        testhub::HubOptions options;
        options.settings.name = "SerialHub";
        testhub::DeviceSpec modem;
        modem.address = kModemAddress;
        modem.kind = testhub::DeviceKind::Serial;
        modem.vendorId = 0x2341;
        modem.productId = 0x0043;
        modem.product = "Modem";
        modem.serial = "MD5";
        options.devices.push_back(modem);
        hub_ = qotest::startHub(std::move(options));
        ASSERT_TRUE(hub_);

        WindowsClientDriver::Host host;
        host.config = &app_;
        host.connections = [this] { return &connections_; };
        host.messageTrace = [] { return false; };
        host.loginTimeout = 10s;
        host.usb3Mode = true;
        bridge_ = std::make_unique<WindowsClientDriver>(host);
        ASSERT_TRUE(bridge_->start());
        slot_.store(bridge_.get());
        connection_ = std::make_unique<Connection>(kConnectionId, qotest::transportTo(hub_->port(), app_), "lookup-name",
                                                   slot_, &app_);
        connections_.add(kConnectionId);
        connections_.setRoute([this](uint16_t, MessageHeader* message) { connection_->queueMsg(message); });
        connection_->start();
    }
    void TearDown() override
    {
        if (connection_) {
            ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, kConnectionId);
            qotest::pumpUntil([&] { return recorder_.reached(kConnectionId, Connection::kClosed); }, 10000);
        }
        connections_.setRoute(nullptr);
        connections_.remove(kConnectionId);
        if (bridge_) bridge_->stop();
        bridge_.reset();
        connection_.reset();
        hub_.reset();
        if (controller_) controller_->shutdown();
        controller_.reset();
        drainEventLoop();
        wxTheApp->ProcessIdle();
        DriverHostFixture::TearDown();
    }

    // The label of the modem's item below the server's; empty while there is none.
    wxString modemLabel() const
    {
        wxTreeCtrl* tree = controller_->tree();
        wxTreeItemIdValue servers, devices;
        for (wxTreeItemId server = tree->GetFirstChild(tree->GetRootItem(), servers); server.IsOk();
             server = tree->GetNextChild(tree->GetRootItem(), servers))
            for (wxTreeItemId item = tree->GetFirstChild(server, devices); item.IsOk(); item = tree->GetNextChild(server, devices))
                if (tree->GetItemText(item).Contains("Modem")) return tree->GetItemText(item);
        return wxString();
    }
    std::string logText() const
    {
        std::string text;
        for (const wxString& line : log_.messages()) text += line.utf8_string() + "\n";
        return text;
    }
    bool labelBecomes(const std::function<bool(const wxString&)>& wanted)
    {
        return qotest::pumpUntil([&] { return wanted(modemLabel()); }, 60000);
    }
    void request(int id)
    {
        QualifiedAddressPayload device;
        device.address = kModemAddress;
        device.connectionId = kConnectionId;
        ThreadEventBus::postPayload(id, device);
    }

    // Log lines stay here (the framework would show them in a dialog).
    LogCapture log_;
    qotest::SettingsApplication app_;
    std::unique_ptr<GUIController> controller_;
    std::unique_ptr<testhub::HubServer> hub_;
    bridgetest::FakeConnections connections_;
    ClientDriverSlot slot_;
    std::unique_ptr<WindowsClientDriver> bridge_;
    std::unique_ptr<Connection> connection_;
    qotest::ConnectionRecorder recorder_;
};

TEST_F(GraphicalClientComPort, TheLabelShowsTheUsedDevicesComPortUntilItIsReleased)
{
    ASSERT_TRUE(labelBecomes([](const wxString& l) { return l == "Modem "; })) << modemLabel() << "\n" << logText();
    request(EVT_USE_DEVICE);
    const wxString child = "USB\\VID_2341&PID_0043\\MD5";
    ASSERT_TRUE(labelBecomes([](const wxString& l) {
        return wxRegEx("^\\(COM[0-9]+\\) Modem \\(In use by you\\)$").Matches(l);
    })) << modemLabel() << "\n" << devctl({"tree"}).out << devctl({"show", child.ToStdString()}).out << logText() << kernelLog();

    // The port the label names is the one the device's node has.
    const wxString port = modemLabel().AfterFirst('(').BeforeFirst(')');
    const std::string shown = devctl({"show", child.ToStdString()}).out;
    EXPECT_NE(shown.find("\nSerial port: " + port.ToStdString() + "\n"), std::string::npos) << shown;

    request(EVT_STOP_USING_DEVICE);
    EXPECT_TRUE(labelBecomes([](const wxString& l) { return l == "Modem "; })) << modemLabel();
}

}  // namespace
